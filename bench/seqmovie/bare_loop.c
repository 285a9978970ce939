/* The bound SeqMovie is measured against: the same work at its floor, started as a process of its
 * own as SeqMovie is. For each image of a numbered sequence: open, read (the first 64 KiB), close.
 * Given a movie and an output, it then writes the movie's bytes as SeqMovie writes its output: to a
 * new temporary file beside the output in writes of 256 KiB, made durable with fsync, then renamed
 * over the output. The movie's bytes are mapped, not read, so that the bound does not pay for
 * having them.
 *
 *   seqmovie_bare_loop FOLDER COUNT [MOVIE OUTPUT]   (reads FOLDER/img000001.jpg .. imgCOUNT.jpg)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int write_movie(const char* movie, const char* output)
{
    int in = open(movie, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || st.st_size == 0)
        return 1;
    size_t size = (size_t)st.st_size;
    const char* bytes = mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    close(in);
    if (bytes == MAP_FAILED)
        return 1;
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.%d.part", output, (int)getpid());
    int out = open(temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (out < 0)
        return 1;
    const size_t kChunk = 256 * 1024;
    for (size_t done = 0; done < size;) {
        size_t part = size - done < kChunk ? size - done : kChunk;
        ssize_t n = write(out, bytes + done, part);
        if (n <= 0)
            return 1;
        done += (size_t)n;
    }
    if (fsync(out) != 0 || close(out) != 0 || rename(temp, output) != 0)
        return 1;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s FOLDER COUNT [MOVIE OUTPUT]\n", argv[0]);
        return 2;
    }
    long count = atol(argv[2]);
    static char buf[65536];
    char path[4096];
    unsigned long long bytes = 0;
    for (long i = 1; i <= count; ++i) {
        snprintf(path, sizeof path, "%s/img%06ld.jpg", argv[1], i);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            return 1;
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n < 0)
            return 1;
        bytes += (unsigned long long)n;
    }
    if (bytes == 0)
        return 1;
    return argc == 5 ? write_movie(argv[3], argv[4]) : 0;
}
