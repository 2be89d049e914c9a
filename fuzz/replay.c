/* Runs a fuzz target without libFuzzer (which needs a C++ library that
 * musl lacks here): each file given, each file in each directory given,
 * then random inputs. A failing input ends the process as the target
 * ends it, after the file's name (a random one is the same again for the
 * same seed).
 * Usage: replay [--random N] [--seed S] [FILE|DIR]... */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static uint8_t input[1 << 16];

static void run_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        exit(2);
    }
    const size_t n = fread(input, 1, sizeof input, f);
    fclose(f);
    fprintf(stderr, "%s\n", path);
    LLVMFuzzerTestOneInput(input, n);
}

/* Returns how many files it ran. */
static unsigned run_path(const char *path) {
    DIR *dir = opendir(path);
    if (dir == NULL) {
        run_file(path);
        return 1;
    }
    unsigned count = 0;
    char child[4096];
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (e->d_name[0] == '.') continue;
        snprintf(child, sizeof child, "%s/%s", path, e->d_name);
        run_file(child);
        count++;
    }
    closedir(dir);
    return count;
}

/* xorshift64: the same inputs for the same seed, on every libc. */
static uint64_t next_random(uint64_t *state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *state = x;
}

int main(int argc, char **argv) {
    unsigned long random_inputs = 0;
    uint64_t seed = 1;
    unsigned files = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            random_inputs = strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = strtoull(argv[++i], NULL, 10);
        } else {
            files += run_path(argv[i]);
        }
    }
    uint64_t state = seed != 0 ? seed : 1;
    for (unsigned long r = 0; r < random_inputs; r++) {
        const size_t n = (size_t)(next_random(&state) % 513);
        for (size_t i = 0; i < n; i++) input[i] = (uint8_t)next_random(&state);
        /* Mostly the conversions' bytes (0 to 7), so that each case has many. */
        for (size_t i = 0; i < n; i++) {
            if (next_random(&state) % 4 == 0) input[i] &= 7;
        }
        LLVMFuzzerTestOneInput(input, n);
    }
    fprintf(stderr, "\n%u files and %lu random inputs: no difference\n", files, random_inputs);
    return 0;
}
