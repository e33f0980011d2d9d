/*
 * The least a scan of a release tree can cost in system calls, for
 * comparing tree shapes: every directory opened (O_DIRECTORY|O_NOFOLLOW),
 * listed with getdents64 until it returns 0, and closed; every file opened,
 * fstat'ed, read to its end and closed. Nothing is hashed, checked or kept.
 * Walks each tree given twice, as generate scans and re-scans its two trees.
 *
 *   cc -O2 -o scan_floor bench/scan_floor.c   (or the bench tools build)
 *   /usr/bin/time -f '%U+%S s' ./scan_floor BASE TARGET
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long files, directories;
static char data[65536];

static void walk(int dir) {
    static char listing[32768];
    size_t count = 0, capacity = 16;
    char** subdirectories = malloc(capacity * sizeof *subdirectories);
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, listing, sizeof listing);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            const struct dirent64* entry = (const struct dirent64*)(listing + offset);
            offset += entry->d_reclen;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (entry->d_type == DT_DIR) {
                if (count == capacity) {
                    capacity *= 2;
                    subdirectories = realloc(subdirectories, capacity * sizeof *subdirectories);
                }
                subdirectories[count++] = strdup(entry->d_name);
                continue;
            }
            const int file =
                openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat info;
            if (file < 0 || fstat(file, &info) != 0) {
                perror(entry->d_name);
                exit(1);
            }
            while (read(file, data, sizeof data) > 0) {
            }
            close(file);
            ++files;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const int child =
            openat(dir, subdirectories[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            perror(subdirectories[i]);
            exit(1);
        }
        ++directories;
        walk(child);
        close(child);
        free(subdirectories[i]);
    }
    free(subdirectories);
}

int main(int argc, char** argv) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 1; i < argc; ++i) {
            const int root = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) {
                perror(argv[i]);
                return 1;
            }
            walk(root);
            close(root);
        }
    }
    printf("%ld files, %ld directories walked\n", files, directories);
    return 0;
}
