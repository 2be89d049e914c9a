/* Runs the supervisor for BusyBox init's entry on the test device and, when
 * it ends, appends one line to FILE: how it ended ("exit N" or "signal N")
 * and the pelk processes still alive at that moment ("pelk-left none" or
 * their ids). init respawns the entry at once, so only this moment tells
 * whether a stop left pelk behind.
 *
 *   record-end FILE COMMAND [ARG...]
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int is_pelk(const char *pid) {
    char path[300], comm[32] = "";
    snprintf(path, sizeof path, "/proc/%s/comm", pid);
    FILE *f = fopen(path, "r");
    if (f == NULL) return 0;
    int found = fgets(comm, sizeof comm, f) != NULL && strcmp(comm, "pelk\n") == 0;
    fclose(f);
    return found;
}

/* Appends " <pid>" for each live pelk (zombies too: not yet reaped is left). */
static void list_pelks(char *out, size_t size) {
    size_t used = 0;
    DIR *proc = opendir("/proc");
    struct dirent *e;
    while (proc != NULL && (e = readdir(proc)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || !is_pelk(e->d_name)) continue;
        int n = snprintf(out + used, size - used, " %s", e->d_name);
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
    }
    if (proc != NULL) closedir(proc);
    if (used == 0) snprintf(out, size, " none");
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: record-end FILE COMMAND [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("record-end: fork");
        return 1;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("record-end: waitpid");
            return 1;
        }
    }
    char left[256];
    list_pelks(left, sizeof left);
    char line[320];
    int n = WIFSIGNALED(status)
                ? snprintf(line, sizeof line, "signal %d pelk-left%s\n", WTERMSIG(status), left)
                : snprintf(line, sizeof line, "exit %d pelk-left%s\n", WEXITSTATUS(status), left);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || n < 0 || write(fd, line, (size_t)n) != n) {
        perror(argv[1]);
        return 1;
    }
    close(fd);
    return 0;
}
