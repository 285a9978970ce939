/* The bound SeqMovie is measured against: for each image of a numbered sequence, what any tool that
 * looks at every file must do at least (stat, open, read the first 64 KiB, close), started as a
 * process of its own as SeqMovie is.
 *
 *   seqmovie_bare_loop FOLDER COUNT     (reads FOLDER/img000001.jpg .. FOLDER/imgCOUNT.jpg)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FOLDER COUNT\n", argv[0]);
        return 2;
    }
    long count = atol(argv[2]);
    static char buf[65536];
    char path[4096];
    unsigned long long bytes = 0;
    for (long i = 1; i <= count; ++i) {
        snprintf(path, sizeof path, "%s/img%06ld.jpg", argv[1], i);
        struct stat st;
        if (stat(path, &st) != 0)
            return 1;
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            return 1;
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n < 0)
            return 1;
        bytes += (unsigned long long)n;
    }
    return bytes == 0;
}
