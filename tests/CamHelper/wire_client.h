// A client of the helper's wire protocol for tests: builds requests byte by byte and reads replies
// with a time limit, so that a missing reply fails a test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline void put_int(Bytes& b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

inline void put_long(Bytes& b, int64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

inline void put_string(Bytes& b, const std::string& s)
{
    put_int(b, static_cast<int32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

inline std::string hex(const Bytes& b)
{
    std::string out;
    char two[4];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", v);
        out += two;
    }
    return out;
}

// One end of a connection, owned.
class Connection {
public:
    explicit Connection(int fd = -1) : fd_(fd) {}
    Connection(Connection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Connection& operator=(Connection&& o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Connection() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    void send(const Bytes& b) const
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }

    // Exactly n bytes, or an exception when the time runs out or the stream ends first.
    Bytes read(size_t n, int timeout_ms = 20000) const
    {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1)
                throw std::runtime_error("no reply in time after " + std::to_string(got) +
                                         " bytes");
            ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
            if (r <= 0)
                throw std::runtime_error("stream ended after " + std::to_string(got) + " bytes");
            got += static_cast<size_t>(r);
        }
        return b;
    }
    int32_t read_int(int timeout_ms = 20000) const
    {
        Bytes b = read(4, timeout_ms);
        return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 |
                                    static_cast<uint32_t>(b[3]) << 24);
    }
    int64_t read_long() const
    {
        Bytes b = read(8);
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | b[static_cast<size_t>(i)];
        return static_cast<int64_t>(v);
    }
    std::string read_string() const
    {
        int32_t n = read_int();
        Bytes b = read(static_cast<size_t>(n));
        return std::string(b.begin(), b.end());
    }
    Bytes read_byte_array() const { return read(static_cast<size_t>(read_int())); }
    std::vector<int32_t> read_int_array() const
    {
        std::vector<int32_t> v(static_cast<size_t>(read_int()));
        for (int32_t& e : v)
            e = read_int();
        return v;
    }

    // True when nothing arrives within the time (the connection stays open and silent).
    bool silent_for(int ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    // True when the peer has closed: the end of the stream arrives within the time.
    bool ended_within(int ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_;
};

// A callback message as it arrives: the magic checked, then the type and its values.
struct Message {
    int type = 0;
    std::vector<int32_t> values;
};

// The number of int32 values of each Canon message type.
inline size_t canon_value_count(int type)
{
    switch (type) {
    case 1:
    case 3:
        return 3;
    case 2:
        return 4;
    case 4:
        return 2;
    default:
        throw std::runtime_error("not a Canon message type: " + std::to_string(type));
    }
}

// The number of int32 values of each video capture message type: a status, a percent.
inline size_t video_value_count(int type)
{
    if (type == 3 || type == 4)
        return 1;
    throw std::runtime_error("not a video capture message type: " + std::to_string(type));
}

inline Message read_message(const Connection& c, size_t (*value_count)(int), int timeout_ms)
{
    if (c.read_int(timeout_ms) != 0x112233)
        throw std::runtime_error("callback message without its magic");
    Message m;
    m.type = c.read(1)[0];
    for (size_t i = value_count(m.type); i > 0; --i)
        m.values.push_back(c.read_int());
    return m;
}

inline Message read_canon_message(const Connection& c, int timeout_ms = 20000)
{
    return read_message(c, canon_value_count, timeout_ms);
}

inline Message read_video_message(const Connection& c, int timeout_ms = 20000)
{
    return read_message(c, video_value_count, timeout_ms);
}

} // namespace wire
