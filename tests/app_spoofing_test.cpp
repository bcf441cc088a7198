// Forged datagrams on real loopback sockets against the real window: blocks
// and closes from anyone but the source of the accepted offer, and
// acknowledgements from any address but the one this copy sent to, change
// nothing and get no answer. 127.0.0.2 is a second loopback address on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tform1.h"
#include "platform/unique_fd.h"
#include "tests/app_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const std::string kSaveTitle = "請選擇接收檔案存檔位置,若不想接收此檔案請按取消";
const std::string kOpenTitle = "請選擇傳送的檔案";

// A socket on a loopback address of our choice, sending to 127.0.0.1.
class LoopbackSocket {
public:
    LoopbackSocket(const char* address, int port)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        if (!fd_ || ::inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error(std::string("cannot bind a socket on ") + address);
    }

    void sendTo(int port, const std::string& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    bool receivedAnything() const {
        char byte;
        return ::recv(fd_.get(), &byte, 1, 0) >= 0;
    }

private:
    UniqueFd fd_;
};

// Everything that is waiting at the peer socket.
std::vector<std::string> drain(const PeerSocket& peer) {
    std::vector<std::string> datagrams;
    while (std::optional<std::string> datagram = peer.tryReceive()) datagrams.push_back(*datagram);
    return datagrams;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct SpoofingFixture : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("spoofing_test_" + std::to_string(::getpid()));
    SpoofingFixture() { fs::create_directories(folder); }
    ~SpoofingFixture() override { fs::remove_all(folder); }
};

TEST_F(SpoofingFixture, BlocksAndCloseFromAnotherSourceAreIgnoredDuringAReception) {
    PeerSocket peer;  // 127.0.0.1; the window's replies go here
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    const fs::path target = folder / "saved.bin";
    DialogAnswers answers({{kSaveTitle, target.string()}});
    peer.sendTo(port, "OP         4a.bin");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    ASSERT_TRUE(answers.allAnswered());

    // The peer's port on another address, and another port on the peer's address.
    const LoopbackSocket otherAddress("127.0.0.2", peer.port());
    const LoopbackSocket otherPort("127.0.0.1", 0);
    for (const LoopbackSocket* stranger : {&otherAddress, &otherPort}) {
        stranger->sendTo(port, "DAforged");
        stranger->sendTo(port, "CLa.bin");
    }
    // The window handles datagrams in the order they came: once the peer's
    // probe is answered, the forged ones have been handled.
    peer.sendTo(port, "OK");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_TRUE(drain(peer).empty()) << "a forged datagram was answered";
    EXPECT_FALSE(otherAddress.receivedAnything());
    EXPECT_FALSE(otherPort.receivedAnything());
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(form.windowTitle().toStdString(), "準備接收!");

    // The reception goes on with the peer.
    peer.sendTo(port, "DAreal");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    peer.sendTo(port, "CLa.bin");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(readFile(target), "real");
    EXPECT_EQ(form.windowTitle().toStdString(), "接收完成!");
}

TEST_F(SpoofingFixture, AcknowledgementsFromAnotherAddressDoNotAnswerASend) {
    // The copy sends to 127.0.0.1, where the peer stays silent; 127.0.0.2
    // acknowledges, from the same port, all through the probe's wait.
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    const LoopbackSocket forger("127.0.0.2", peer.port());
    const fs::path source = folder / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(1500, 'x');
    DialogAnswers answers({{kOpenTitle, source.string()}});
    int forged = 0;
    PollingScript forge([&] {
        if (form.windowTitle().toStdString() != "尋找對方!") return forged > 0;
        forger.sendTo(port, "AK");
        ++forged;
        return false;
    });

    form.Button1->click();  // the whole send runs inside the click

    EXPECT_GT(forged, 0);
    EXPECT_EQ(form.windowTitle().toStdString(), "傳送失敗!");
    EXPECT_EQ(drain(peer), std::vector<std::string>{"OK"}) << "no offer follows a forged acknowledgement";
    EXPECT_FALSE(forger.receivedAnything());
}

}  // namespace
