// karvex-baseline-write FOLDER SIZE COUNT [--keep-open]: COUNT lines of SIZE bytes (the last one a
// line feed) appended to FOLDER/baseline.log. With --keep-open the file is opened once with
// O_APPEND and each line is one write, the way a plain writer that keeps its file open puts a line
// on disk; without it each line has its own open, write and close. Removes the file and prints
// "lines_per_s N".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const bool keepOpen = argc == 5 && std::string(argv[4]) == "--keep-open";
    if (argc != 4 && !keepOpen) {
        std::fprintf(stderr, "usage: karvex-baseline-write FOLDER SIZE COUNT [--keep-open]\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/baseline.log";
    const long size = std::atol(argv[2]);
    const long count = std::atol(argv[3]);
    if (size < 1 || count < 1)
        return 2;
    std::string line(static_cast<std::size_t>(size - 1), 'x');
    line += '\n';
    const auto start = std::chrono::steady_clock::now();
    if (keepOpen) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("karvex-baseline-write");
            return 1;
        }
        for (long i = 0; i < count; ++i)
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                std::perror("karvex-baseline-write");
                return 1;
            }
        close(fd);
    }
    for (long i = 0; i < count && !keepOpen; ++i) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("karvex-baseline-write");
            return 1;
        }
        close(fd);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    unlink(path.c_str());
    std::printf("lines_per_s %.0f\n", static_cast<double>(count) / elapsed.count());
    return 0;
}
