// Command-line fuzzing: the real supervisor is started with random argument
// vectors (its options and their abbreviations, unknown ones, values after
// '=', "--", "-", empty, very long and non-ASCII arguments, an argv[0] that
// ends in '/', argc 0, POSIXLY_CORRECT at times) and every run is judged
// against a model of the GNU option parser written here: the usage text and
// status 1, status 1 in silence (-n), "too many args to pelk" and status 1,
// or pelk started with exactly the expected vector, stopped then with
// SIGUSR1 (status 1). No run may end by a signal. Most vectors carry -f;
// the rest detach, and their background copy is stopped the same way.
//   cli_fuzz [vectors] [seed]     (default 1000, seed from the clock)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using strings = std::vector<std::string>;

enum outcome { usage, silent, too_many, started, background, outcome_count };
const char *const outcome_names[] = {
    "usage text, status 1",
    "-n: nothing, status 1",
    "\"too many args to pelk\", status 1",
    "pelk started in the foreground, stopped: status 1",
    "detached, pelk started by the copy, stopped: status 0, then 1",
};

struct expectation {
    outcome what;
    std::string cmdname;
    strings pelk_argv;
};

// The long options, in the order of the supervisor's table.
const char *const long_names[] = {"no_pelk", "foreground"};

// Which long option "--text" names: 0 or 1, -1 when none or ambiguous or
// given a value (both take none).
int long_option(const std::string &text) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (eq != std::string::npos) return -1;
    int found = -1, matches = 0;
    for (int i = 0; i < 2; i++) {
        if (name == long_names[i]) return i;
        if (strncmp(long_names[i], name.c_str(), name.size()) == 0) {
            found = i;
            matches++;
        }
    }
    return matches == 1 ? found : -1;
}

// What getopt_long("fn", options) in its permuting mode (or stopping at the
// first non-option under POSIXLY_CORRECT) makes of argv, and so what the
// supervisor must do.
expectation model(const strings &argv, bool no_argv, bool posixly_correct) {
    expectation e;
    const std::string argv0 = no_argv ? "" : argv[0];
    const size_t slash = argv0.rfind('/');
    e.cmdname = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    bool no_pelk = false, foreground = false;
    strings args;
    size_t i = 1;
    for (; !no_argv && i < argv.size(); i++) {
        const std::string &a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            if (posixly_correct) break;
            args.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            const int opt = long_option(a.substr(2));
            if (opt < 0) {
                e.what = usage;
                return e;
            }
            (opt == 0 ? no_pelk : foreground) = true;
            continue;
        }
        for (size_t k = 1; k < a.size(); k++) {
            if (a[k] != 'n' && a[k] != 'f') {
                e.what = usage;
                return e;
            }
            (a[k] == 'n' ? no_pelk : foreground) = true;
        }
    }
    for (; !no_argv && i < argv.size(); i++) args.push_back(argv[i]);
    if (no_pelk) {
        e.what = silent;
    } else if (args.size() > 7) {
        e.what = too_many;
    } else {
        e.what = foreground ? started : background;
        e.pelk_argv.push_back("pelk");
        e.pelk_argv.insert(e.pelk_argv.end(), args.begin(), args.end());
        e.pelk_argv.push_back("-f");
    }
    return e;
}

std::string pick(std::mt19937 &rng, const strings &from) { return from[rng() % from.size()]; }

std::string random_text(std::mt19937 &rng, size_t len, bool non_ascii) {
    std::string s;
    for (size_t i = 0; i < len; i++) {
        // No NUL (it ends an argument) and no newline (it ends a record).
        const int lo = non_ascii ? 0x80 : 0x20, span = non_ascii ? 0x80 : 0x5f;
        s += static_cast<char>(lo + static_cast<int>(rng() % static_cast<unsigned>(span)));
    }
    return s;
}

strings random_argv(std::mt19937 &rng, bool &no_argv, bool &posixly_correct) {
    static const strings options = {"-n",   "-f",          "-nf",     "-fn",       "-x",      "-ff",
                                    "-fx",  "--n",         "--no",    "--fore",    "--foreground",
                                    "--no_pelk", "--foo",  "--f",     "--foreground=x", "--no=1",
                                    "--fore=", "--=x",     "--",      "-",         "-\xc3\xa9",
                                    "--\xc3\xa9"};
    static const strings plain = {"a", "b c", "", "100%s%n", "x=y", "\xc3\xa9t\xc3\xa9", "-"};
    static const strings argv0s = {"zudurezaz", "/usr/sbin/pelkwatch", "./tools/", "/", "bin/50%s"};
    no_argv = rng() % 100 == 0;
    posixly_correct = rng() % 7 == 0;
    strings argv = {pick(rng, argv0s)};
    const size_t count = rng() % 11;
    for (size_t i = 0; i < count; i++) {
        switch (rng() % 8) {
        case 0: case 1: case 2: argv.push_back(pick(rng, options)); break;
        case 3: case 4: argv.push_back(pick(rng, plain)); break;
        case 5: argv.push_back(random_text(rng, 1 + rng() % 12, rng() % 2 == 0)); break;
        case 6: argv.push_back(std::string(rng() % 2 ? "-" : "--") + random_text(rng, 1 + rng() % 6, false)); break;
        default: {
            // About 10 KB, as a plain argument or as an option.
            std::string big = random_text(rng, 10240, rng() % 2 == 0);
            if (rng() % 3 == 0) big = (rng() % 2 ? "--" : "-") + big;
            if (rng() % 4 == 0) big = "-" + std::string(10240, 'f');
            argv.push_back(big);
        }
        }
    }
    // Mostly in the foreground, so that nothing detaches.
    if (rng() % 10 != 0) argv.insert(argv.begin() + 1 + static_cast<long>(rng() % (argv.size() == 1 ? 1 : 2)), "-f");
    return argv;
}

std::string shown(const strings &argv, bool no_argv) {
    if (no_argv) return "(argc 0)";
    std::string s;
    for (const std::string &a : argv) {
        s += s.empty() ? "\"" : " \"";
        if (a.size() > 40) {
            s += a.substr(0, 12) + "...(" + std::to_string(a.size()) + " bytes)";
        } else {
            for (unsigned char c : a) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                s += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : hex;
            }
        }
        s += "\"";
    }
    return s;
}

// The first pelk's record: its argv, its parent, and whether it is complete.
struct pelk_record {
    bool ready = false;
    long ppid = 0;
    strings argv;
    int starts = 0;
};

pelk_record read_record(const std::string &path) {
    pelk_record rec;
    long first = 0;
    for (const std::string &line : lines_of(read_file(path))) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const long pid = strtol(line.c_str(), nullptr, 10);
        const size_t sp2 = line.find(' ', sp + 1);
        const std::string key = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
        const std::string value = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        if (key == "start") {
            rec.starts++;
            if (first == 0) first = pid;
        }
        if (pid != first) continue;
        if (key == "ready") rec.ready = true;
        if (key == "ppid") rec.ppid = strtol(value.c_str(), nullptr, 10);
        if (key == "argv") rec.argv.push_back(value.substr(value.find(' ') + 1));
    }
    return rec;
}

bool wait_for_pelk(sup_run &r, const std::string &log, long ms) {
    const long long end = now_us() + ms * 1000;
    while (now_us() < end) {
        if (read_record(log).ready) return true;
        run_pump(r, 2000);
    }
    return false;
}

std::string usage_text(const std::string &name) {
    return "usage: " + name + " [--no_pelk] [--foreground] -- [flags_for_pelk]\n       " + name +
           " [-nf] -- [flags_for_pelk]\n";
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Stops a background copy (an orphan that came back to this subreaper).
bool stop_copy(pid_t copy) {
    if (kill(copy, SIGUSR1) != 0) return false;
    const long long end = now_us() + 3000000;
    int status = 0;
    while (now_us() < end) {
        if (waitpid(copy, &status, WNOHANG) == copy) return exited_with(status, 1);
        usleep(1000);
    }
    kill(copy, SIGKILL);
    waitpid(copy, nullptr, 0);
    return false;
}

// Runs one vector; "" when it behaved as the model says, else why not.
std::string run_one(const strings &argv, bool no_argv, bool posixly_correct, const std::string &log,
                    outcome &what) {
    const expectation e = model(argv, no_argv, posixly_correct);
    what = e.what;
    unlink(log.c_str());
    strings env = {
        "PATH=" + std::string(pelk_dir) + ":/usr/bin:/bin",
        "TEST_PELK_LOG=" + log,
        "TEST_PELK_END=wait",
        "TEST_PELK_LINGER_MS=0",
        "TEST_PELK_MAX_MS=5000",
        "LC_ALL=C",
    };
    if (posixly_correct) env.push_back("POSIXLY_CORRECT=1");
    sup_run r;
    if (!run_start(r, argv, env, no_argv)) return "cannot start";
    std::string why;
    if (e.what == started) {
        if (!wait_for_pelk(r, log, 3000)) {
            why = "pelk not started";
        } else {
            kill(r.pid, SIGUSR1);
        }
    }
    if (!run_wait(r, 3000)) {
        run_cleanup(r);
        return why.empty() ? "still running" : why;
    }
    run_cleanup(r);
    if (WIFSIGNALED(r.status)) return "ended by signal " + std::to_string(WTERMSIG(r.status));
    if (!why.empty()) return why;
    const int want_status = e.what == background ? 0 : 1;
    if (!exited_with(r.status, want_status)) return "status " + std::to_string(WEXITSTATUS(r.status));
    switch (e.what) {
    case usage:
        if (!r.out.empty() || !ends_with(r.err, usage_text(e.cmdname))) return "no usage text";
        break;
    case silent:
        if (!r.out.empty() || !r.err.empty()) return "output after -n";
        break;
    case too_many: {
        const bool foreground_line = r.err.find("zudurezaz_opts()  too many args to pelk\n") != std::string::npos;
        // In the background the line goes to syslog alone.
        const bool quiet = r.err.empty();
        if (!r.out.empty() || !(foreground_line || quiet) || count_of(r.err, "\n") > 1) {
            return "not one \"too many args\" line";
        }
        break;
    }
    case started:
        if (r.out.find("runnning pelk with args:\n") == std::string::npos) return "no vector logged";
        break;
    case background: {
        if (!r.out.empty() || !r.err.empty()) return "output from the detaching process";
        if (!wait_for_pelk(r, log, 3000)) return "the background copy started no pelk";
        if (!stop_copy(static_cast<pid_t>(read_record(log).ppid))) return "the background copy did not stop with 1";
        break;
    }
    default:
        break;
    }
    const pelk_record rec = read_record(log);
    if (e.what == started || e.what == background) {
        if (rec.starts != 1) return std::to_string(rec.starts) + " pelk starts";
        if (rec.argv != e.pelk_argv) {
            std::string got = "pelk got ";
            for (const std::string &a : rec.argv) got += "[" + a.substr(0, 20) + "]";
            return got;
        }
    } else if (rec.starts != 0) {
        return "pelk started";
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    const int vectors = argc > 1 ? atoi(argv[1]) : 1000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10))
                                   : static_cast<unsigned>(now_us());
    printf("cli_fuzz: seed %u (rerun: cli_fuzz %d %u)\n", seed, vectors, seed);
    fflush(stdout);
    // Background copies and pelks left by a stop come back here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char dir_templ[] = "/tmp/cli_fuzz.XXXXXX";
    if (mkdtemp(dir_templ) == nullptr) return 1;
    const std::string log = std::string(dir_templ) + "/pelk.log";
    std::mt19937 rng(seed);
    long counts[outcome_count] = {};
    int failures = 0;
    const long long t0 = now_us();
    for (int i = 0; i < vectors; i++) {
        bool no_argv = false, posixly_correct = false;
        const strings args = random_argv(rng, no_argv, posixly_correct);
        outcome what = usage;
        const std::string why = run_one(args, no_argv, posixly_correct, log, what);
        counts[what]++;
        if (!why.empty()) {
            failures++;
            fprintf(stderr, "vector %d%s: %s\n  expected: %s\n  failed: %s\n", i,
                    posixly_correct ? " (POSIXLY_CORRECT)" : "", shown(args, no_argv).c_str(),
                    outcome_names[what], why.c_str());
        }
        // pelks stopped by SIGTERM end at once; reap them.
        const long long end = now_us() + 500000;
        while (waitpid(-1, nullptr, WNOHANG) >= 0 && now_us() < end) usleep(500);
    }
    unlink(log.c_str());
    rmdir(dir_templ);
    printf("cli_fuzz: %d vectors in %.1f s, %d failed\n", vectors, static_cast<double>(now_us() - t0) / 1e6,
           failures);
    for (int k = 0; k < outcome_count; k++) printf("  %6ld  %s\n", counts[k], outcome_names[k]);
    return failures == 0 ? 0 : 1;
}
