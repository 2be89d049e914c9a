#include "syslog_support.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>  // NULL, which <syslog.h>'s name tables use
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#define SYSLOG_NAMES
#include <syslog.h>

#include <fstream>
#include <regex>
#include <sstream>

void PrintTo(const Gram &g, std::ostream *os) { *os << "<" << g.pri << ">" << ::testing::PrintToString(g.text); }

void PrintTo(Daemon d, std::ostream *os) { *os << (d == Daemon::rsyslogd ? "rsyslogd" : "busybox_syslogd"); }

std::vector<Gram> with_ident(const std::vector<Gram> &grams, const std::string &ident) {
    std::vector<Gram> ours;
    for (const Gram &g : grams) {
        if (g.text.rfind(ident + ":", 0) == 0) ours.push_back(g);
    }
    return ours;
}

namespace {

struct sockaddr_un devlog_address() {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    return addr;
}

void sleep_ms(long ms) {
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The value of a facility or severity name in <syslog.h>'s own tables.
int code_of(const CODE *table, const std::string &name) {
    for (const CODE *c = table; c->c_name != nullptr; c++) {
        if (name == c->c_name) return c->c_val;
    }
    return -1;
}

}  // namespace

int bind_devlog() {
    unlink("/dev/log");
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const struct sockaddr_un addr = devlog_address();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int fill_devlog_queue() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const struct sockaddr_un addr = devlog_address();
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to /dev/log: " << strerror(errno);
        if (fd >= 0) close(fd);
        return 0;
    }
    int sent = 0;
    for (;;) {
        const std::string gram = "<134>Jan  1 00:00:00 filler: " + std::to_string(sent);
        if (send(fd, gram.data(), gram.size(), MSG_DONTWAIT) < 0) {
            if (errno != EAGAIN) ADD_FAILURE() << "filling /dev/log: " << strerror(errno);
            break;
        }
        sent++;
    }
    close(fd);
    return sent;
}

std::vector<std::string> receive_raw(int fd) {
    std::vector<std::string> got;
    char buf[4096];
    for (ssize_t len; (len = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        got.emplace_back(buf, static_cast<size_t>(len));
    }
    return got;
}

std::vector<Gram> receive_grams(int fd) {
    static const std::regex head(R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\s\S]*)$)");
    std::vector<Gram> got;
    for (const std::string &raw : receive_raw(fd)) {
        std::smatch m;
        if (std::regex_match(raw, m, head)) {
            got.push_back(Gram{std::stoi(m[1]), m[2]});
        } else {
            ADD_FAILURE() << "not a syslog datagram: " << raw;
        }
    }
    return got;
}

std::string daemon_program(Daemon d) {
    const std::vector<const char *> candidates =
        d == Daemon::rsyslogd ? std::vector<const char *>{"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}
                              : std::vector<const char *>{"/usr/bin/busybox", "/bin/busybox"};
    for (const char *c : candidates) {
        if (access(c, X_OK) == 0) return c;
    }
    return "";
}

bool daemon_known_absent(Daemon d) {
    const char *list = getenv("ZUDUREZAZ_ABSENT_DAEMONS");
    if (list == nullptr) return false;
    const std::string name = ::testing::PrintToString(d);
    std::string item;
    std::istringstream words(list);
    while (std::getline(words, item, ',')) {
        if (item == name) return true;
    }
    return false;
}

bool start_daemon(SyslogDaemon &d, const std::string &program, const std::string &dir, std::string &why) {
    unlink("/dev/log");
    d.file = dir + "/messages";
    const std::string conf = dir + "/rsyslog.conf";
    if (d.kind == Daemon::rsyslogd) {
        // Facility and severity names, the tag and the text, one line each.
        std::ofstream(conf) << "global(workDirectory=\"" << dir << "\")\n"
                            << "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\""
                               " SysSock.RateLimit.Interval=\"0\")\n"
                               "template(name=\"facts\" type=\"string\" string=\""
                               "%syslogfacility-text%.%syslogseverity-text% %syslogtag%"
                               "%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\\n\")\n"
                               "*.* action(type=\"omfile\" file=\""
                            << d.file << "\" template=\"facts\")\n";
    }
    d.pid = fork();
    if (d.pid < 0) {
        why = strerror(errno);
        return false;
    }
    if (d.pid == 0) {
        if (d.kind == Daemon::rsyslogd) {
            const std::string pidfile = dir + "/rsyslogd.pid";
            execl(program.c_str(), "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
                  static_cast<char *>(nullptr));
        } else {
            // BusyBox writes /run/syslogd.pid and has no option against it:
            // a /run of its own keeps the host's file untouched.
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/run", "tmpfs", 0, nullptr) != 0) _exit(125);
            // Its default output: "Mmm dd hh:mm:ss host facility.severity text".
            execl(program.c_str(), "busybox", "syslogd", "-n", "-O", d.file.c_str(), static_cast<char *>(nullptr));
        }
        _exit(126);
    }
    for (int waited = 0; waited < 10000; waited += 10) {
        struct stat st;
        if (stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        int status = 0;
        if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
            d.pid = -1;
            why = "it ended with status " + std::to_string(status) + " before binding /dev/log";
            return false;
        }
        sleep_ms(10);
    }
    why = "it did not bind /dev/log within 10 s";
    return false;
}

void stop_daemon(SyslogDaemon &d) {
    if (d.pid <= 0) return;
    kill(d.pid, SIGCONT);
    kill(d.pid, SIGTERM);
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(d.pid, nullptr, WNOHANG) == d.pid) {
            d.pid = -1;
            return;
        }
        sleep_ms(10);
    }
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    d.pid = -1;
}

std::vector<Gram> daemon_lines(const SyslogDaemon &d) {
    // BusyBox puts the time and the host name first.
    static const std::regex busybox_head(R"(^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ ([\s\S]*)$)");
    static const std::regex names(R"(^([a-z0-9]+)\.([a-z]+) ([\s\S]*)$)");
    std::vector<Gram> lines;
    std::ifstream f(d.file);
    std::string line;
    while (std::getline(f, line)) {
        std::smatch m;
        std::string rest = line;
        if (d.kind == Daemon::busybox) {
            if (!std::regex_match(line, m, busybox_head)) {
                ADD_FAILURE() << "not a BusyBox syslogd line: " << line;
                continue;
            }
            rest = m[1];
        }
        const int facility = std::regex_match(rest, m, names) ? code_of(facilitynames, m[1]) : -1;
        const int severity = facility >= 0 ? code_of(prioritynames, m[2]) : -1;
        if (severity < 0) {
            ADD_FAILURE() << "no facility.severity in: " << line;
            continue;
        }
        lines.push_back(Gram{facility | severity, m[3]});
    }
    return lines;
}
