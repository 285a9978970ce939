// A CamHelper child process for tests, on a free port of its own (CAMHELPER_TEST_PORT), so that test
// runs side by side never meet, with the EDSDK and capture stand-ins' scenarios, its standard output
// and error in files.
#pragma once

#include "wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace helper {

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A port nobody listens on right now.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Options {
    std::string scenario = "camera 1 Canon EOS 50D\n";
    std::string capture_scenario = "device video 64 48 100 Cam\n"; // the capture stand-in's
    std::string program = CAMHELPER_PATH;
    int port = 0;                   // 0: a free one
    bool close_stdout_pipe = false; // standard output is a pipe nobody reads: its writes fail
    bool wait_for_server = true;
    std::string maid_scenario{}; // the MAID module's cameras; empty: the module's default camera
    int descriptor_limit = 0;    // soft and hard limit of open descriptors; 0: inherited
};

class Process {
public:
    explicit Process(Options options = {}) : options_(std::move(options))
    {
        char tmpl[] = "/tmp/camhelper-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/scenario.txt") << options_.scenario;
        std::ofstream(dir_ + "/capture.txt") << options_.capture_scenario;
        if (!options_.maid_scenario.empty())
            std::ofstream(dir_ + "/maid_scenario.txt") << options_.maid_scenario;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = options_.port ? options_.port : free_port();
            launch();
            if (!options_.wait_for_server || wait_for_server())
                return;
            // Someone took the port between our look and the helper's bind: try another.
            if (options_.port || !exited())
                break;
        }
    }
    ~Process()
    {
        if (!status_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string err() const { return read_file(dir_ + "/err"); }
    std::string out() const { return read_file(dir_ + "/out"); }

    // A connection, its module byte sent when one is given. `receive_buffer` (bytes, 0: the
    // system's) makes a client whose socket holds little of what the helper sends.
    wire::Connection connect(int module = -1, int receive_buffer = 0) const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            throw std::runtime_error("cannot connect to the helper");
        }
        wire::Connection c(fd);
        if (module >= 0)
            c.send({static_cast<uint8_t>(module)});
        return c;
    }

    // A callback connection (module 11, 21 or 41), once the helper has taken it: its task has read
    // the module byte and its channel stores it.
    wire::Connection connect_callback(int module) const
    {
        const std::string line = "Server Thread CREATED, module " + std::to_string(module) + "\n";
        size_t before = count(err(), line);
        wire::Connection c = connect(module);
        for (int waited = 0; waited < 20000 && count(err(), line) == before; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the channel stores it next
        return c;
    }

    pid_t pid() const { return pid_; }
    // What the process holds now, as /proc tells: its open descriptors, the CPU time it has used
    // (user and system, in clock ticks) and its resident memory in kilobytes.
    int descriptors() const
    {
        int n = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(proc("fd"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }
    // What each descriptor refers to, for messages: "0 /dev/null, 3 socket:[123], ...".
    std::string descriptor_list() const
    {
        std::string list;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(proc("fd"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::error_code unread;
            list += (list.empty() ? "" : ", ") + it->path().filename().string() + " " +
                std::filesystem::read_symlink(it->path(), unread).string();
        }
        return list;
    }
    long cpu_ticks() const
    {
        // The fields after the command's closing parenthesis: state is the 3rd of the line,
        // utime and stime the 14th and 15th.
        std::string stat = read_file(proc("stat"));
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stol(field);
        return ticks;
    }
    long resident_kb() const
    {
        std::istringstream status(read_file(proc("status")));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
    // Waits until the process holds that many descriptors; false when it does not in time.
    bool await_descriptors(int n, int timeout_ms = 10000) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (descriptors() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool exited()
    {
        if (status_)
            return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }
    // The exit status, or -1 when the process has not ended in time (or ended by a signal).
    int wait_exit(int timeout_ms = 20000)
    {
        for (int waited = 0; !exited() && waited < timeout_ms; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    // Waits until the error log holds the text.
    bool await_err(const std::string& text, int timeout_ms = 20000) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (err().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string proc(const char* entry) const
    {
        return "/proc/" + std::to_string(pid_) + "/" + entry;
    }

    void launch()
    {
        status_.reset();
        int out_pipe[2] = {-1, -1};
        if (options_.close_stdout_pipe && pipe(out_pipe) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setenv("CAMHELPER_TEST_PORT", std::to_string(port_).c_str(), 1);
            setenv("EDSDK_SIM_SCENARIO", (dir_ + "/scenario.txt").c_str(), 1);
            setenv("QTKIT_CAPTURE_SIM_SCENARIO", (dir_ + "/capture.txt").c_str(), 1);
            if (!options_.maid_scenario.empty())
                setenv("MAID_SIM_SCENARIO", (dir_ + "/maid_scenario.txt").c_str(), 1);
            int out = options_.close_stdout_pipe
                ? out_pipe[1]
                : open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (options_.descriptor_limit > 0) {
                rlimit limit{static_cast<rlim_t>(options_.descriptor_limit),
                             static_cast<rlim_t>(options_.descriptor_limit)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            // The helper must not inherit our ignoring of SIGPIPE: it has to guard itself.
            signal(SIGPIPE, SIG_DFL);
            execl(options_.program.c_str(), options_.program.c_str(), nullptr);
            _exit(127);
        }
        if (options_.close_stdout_pipe) {
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
    }
    bool wait_for_server()
    {
        for (int waited = 0; waited < 20000; waited += 10) {
            if (err().find("Starting server\n") != std::string::npos)
                return true;
            if (exited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Options options_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace helper
