// A service of the test's own on a box's control socket, answering as told:
// the library's side of the socket against something that is no vantrelod.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace winio::test {

class ScriptedService {
public:
    // Its box id is box-1, on 0x378. The socket file stays when it ends, as
    // that of a service that was killed.
    explicit ScriptedService(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedService() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        // A program still connected sees the end, as of a process that ended.
        {
            std::lock_guard lock(m_mutex);
            if (m_client >= 0) {
                ::shutdown(m_client, SHUT_RDWR);
            }
        }
        m_thread.join();
        ::close(m_fd);
    }
    // Every line a program sent, in order.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    int connections() const { return m_connections; }
    // From now on requests starting with verb (HELLO, DATA, LATCH, READ)
    // are answered NO why, as by a service that lost its box.
    void refuse(const std::string& verb, const std::string& why) {
        std::lock_guard lock(m_mutex);
        m_refusals[verb] = why;
    }
    // From now on the connection is closed, as by a service that ended.
    std::atomic<bool> gone{false};
    // From now on nothing is answered, as by a stuck service.
    std::atomic<bool> silent{false};

private:
    void serve() {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            ++m_connections;
            {
                std::lock_guard lock(m_mutex);
                m_client = client;
            }
            std::string line;
            char c = 0;
            while (!m_stop && !gone && ::recv(client, &c, 1, 0) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                const std::string reply = answer(line);
                if (gone) {
                    break;
                }
                if (!silent) {
                    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                line.clear();
            }
            std::lock_guard lock(m_mutex);
            m_client = -1;
            ::close(client);
        }
    }

    std::string answer(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        const std::string verb = line.substr(0, line.find(' '));
        if (const auto no = m_refusals.find(verb); no != m_refusals.end()) {
            return "NO " + no->second + "\n";
        }
        return verb == "HELLO"  ? "OK box-1\n"
               : verb == "READ" ? "BYTE 0x42\n"
               : verb == "WHO"  ? "BOX box-1 0x378\n"
                                : "OK\n";
    }

    int m_fd = -1;
    int m_client = -1; // the connection being served, under m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::map<std::string, std::string> m_refusals;
    std::thread m_thread;
};

} // namespace winio::test
