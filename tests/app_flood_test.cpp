// The real window under floods of datagrams from several sources: probes,
// offers, blocks and closes from strangers, and junk, with nothing shown, with
// a save dialog shown, with an error box shown, and with a host name in the IP
// box whose lookup does not answer. Whatever arrives, the window shows at most
// one dialog or box at a time, handlers nest no deeper than a dialog needs,
// threads and memory stay where they were, and the window still answers and
// closes.
#include <QPushButton>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/gated_resolver.h"
#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Every thread of the process, Qt's as well as the program's.
int threadCount() { return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {})); }

// Qt's global thread pool at its most, for the rest of the process. Qt's
// painting fills rectangles on that pool's threads, and the pool grows, up to
// one thread per processor, as a dialog or a box is painted and its threads
// are busy: threads that Qt starts on its own, as many as the machine has
// processors. Grown to its most before the idle count and never shrinking, it
// cannot add any thread after it: every thread counted over the idle count is
// one the program started (its host-name lookups). The pool's threads are not
// left out of the count by name: the threads of another pool (QHostInfo's,
// should lookups move there) have the same name.
void growQtsThreadPoolToItsMost() {
    QThreadPool& pool = *QThreadPool::globalInstance();
    pool.setExpiryTimeout(-1);  // no pool thread ends, nor is started anew
    const int most = pool.maxThreadCount();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // As many tasks as the pool has threads, each held until all run at once:
    // each on a thread of its own.
    for (int i = 0; i < most; ++i)
        pool.start([gate] {
            std::unique_lock lock(gate->mutex);
            ++gate->started;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        });
    {
        std::unique_lock lock(gate->mutex);
        const bool all = gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->started == most; });
        gate->open = true;
        gate->changed.notify_all();
        EXPECT_TRUE(all) << gate->started << " of " << most << " pool threads started";
    }
    // Not waitForDone(): it would end the pool's threads.
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Dialogs and message boxes on the screen.
int dialogsShown() {
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && qobject_cast<QDialog*>(widget) != nullptr) ++shown;
    return shown;
}

// A sanitizer's allocator keeps freed memory back, so resident memory says
// nothing there.
constexpr bool kMemoryMeasurable =
#if defined(__SANITIZE_ADDRESS__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// The window, its peer, four strangers who flood it, and what is measured
// while they do.
struct Flood : ScratchFolderTest {
    GatedResolver gate;
    PeerSocket peer;
    std::unique_ptr<TForm1> form;
    std::vector<std::unique_ptr<PeerSocket>> strangers;
    int port = 0;
    int depth = 0;
    int deepest = 0;
    long handled = 0;
    int mostDialogs = 0;
    int mostThreads = 0;
    long mostResidentKiB = 0;
    std::mt19937 random{12};
    // Once set, every save dialog is declined, as offers of the flood still
    // waiting in the socket may show one.
    bool declineSaveDialogs = false;
    PollingScript decliner{[this] {
        if (QFileDialog* dialog = shownDialog<QFileDialog>(); dialog != nullptr && declineSaveDialogs) dialog->reject();
        return false;
    }};

    Flood() {
        growQtsThreadPoolToItsMost();
        EndpointSettings settings{0, peer.port()};
        settings.resolveHostName = gate.resolver();
        form = std::make_unique<TForm1>(settings);
        form->show();
        port = form->NMUDP1->boundPort();
        for (int i = 0; i < 4; ++i) strangers.push_back(std::make_unique<PeerSocket>());
        // Counts how deep handlers nest, around the window's own handler.
        form->NMUDP1->setOnDataReceived([this](int n, const std::string& ip, int sourcePort) {
            ++handled;
            deepest = std::max(deepest, ++depth);
            struct Leave {
                int& depth;
                ~Leave() { --depth; }
            } leave{depth};
            form->NMUDP1DataReceived(n, ip, sourcePort);
        });
        processEventsUntil([&] { return form->isVisible(); });
    }
    ~Flood() override {
        gate.fail();  // lets a lookup still running end
        form.reset();
    }

    // `count` datagrams of every kind, spread over the strangers.
    void burst(int count, bool withOffers = true) {
        for (int i = 0; i < count; ++i) {
            std::string datagram;
            switch (random() % 7) {
                case 0:
                    datagram = "OK";
                    break;
                case 1:
                    datagram = withOffers ? "OP      1000x.bin" : "OK";
                    break;
                case 2:
                    datagram = "DA" + std::string(random() % 1100, 'd');
                    break;
                case 3:
                    datagram = "CLx.bin";
                    break;
                case 4:
                    datagram = "AK";
                    break;
                case 5:
                    datagram = std::string(random() % 2, 'O');
                    break;
                default:
                    datagram.resize(random() % 1500);
                    for (char& byte : datagram) byte = static_cast<char>(random());
            }
            strangers[random() % strangers.size()]->sendTo(port, datagram);
        }
    }

    void measure() {
        mostDialogs = std::max(mostDialogs, dialogsShown());
        mostThreads = std::max(mostThreads, threadCount());
        mostResidentKiB = std::max(mostResidentKiB, residentKiB());
    }

    // Sends `bursts` bursts of 100, letting the window handle each before the
    // next, from whatever event loop runs (a dialog's, a box's, a wait's).
    // Then runs `then` once, from the same loop.
    std::unique_ptr<PollingScript> floodFromInside(int bursts, bool withOffers, std::function<void()> then) {
        auto sent = std::make_shared<int>(0);
        return std::make_unique<PollingScript>([=, this] {
            measure();
            if (*sent < bursts) {
                burst(100, withOffers);
                ++*sent;
                return false;
            }
            then();
            return true;
        });
    }

    // Handles what the strangers sent until nothing is waiting in the socket.
    void settle() {
        processEventsUntil([&] { return receiveQueue() == 0; });
        QApplication::processEvents();
    }
    // Bytes waiting in the window's socket, as the system reports them.
    long receiveQueue() const {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);
        char local[16];
        std::snprintf(local, sizeof local, ":%04X", port);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state, queues;
            fields >> slot >> localAddress >> remoteAddress >> state >> queues;
            if (localAddress.ends_with(local)) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
        return 0;
    }

    // A probe is answered at a fresh port: the window still answers. Offers
    // of the flood that were still queued on a loaded machine are declined
    // first, each with its "NK".
    void expectProbesAnswered() {
        declineSaveDialogs = true;
        PeerSocket fresh;
        form->Edit1->setText("127.0.0.1");
        form->NMUDP1->RemotePort = fresh.port();
        strangers[0]->sendTo(port, "OK");
        std::optional<std::string> reply;
        while ((reply = fresh.receive()) == std::optional<std::string>("NK")) {
        }
        EXPECT_EQ(reply, std::optional<std::string>("AK"));
    }

    void expectClosesNormally() {
        EXPECT_TRUE(form->close());
        EXPECT_FALSE(form->isVisible());
    }

    void expectBounded(int threadsIdle, long residentIdleKiB, int dialogs, int handlerDepth) {
        EXPECT_LE(mostDialogs, dialogs);
        EXPECT_LE(deepest, handlerDepth);
        EXPECT_LE(mostThreads, threadsIdle + static_cast<int>(HostNameLookups::kMaxRunning));
        if (kMemoryMeasurable) {
            EXPECT_LE(mostResidentKiB - residentIdleKiB, 8 * 1024) << "KiB over idle";
        }
    }
};

TEST_F(Flood, WithNothingShownThenWithTheSaveDialogShown) {
    // With nothing shown: probes answered, junk and strangers' blocks dropped.
    auto quiet = floodFromInside(30, false, [] {});
    ASSERT_TRUE(processEventsUntil([&] { return quiet->done(); }));
    processEventsUntil([&] { return false; }, 200);  // what is still queued
    EXPECT_EQ(mostDialogs, 0);
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(peer.tryReceive(), std::optional<std::string>("AK"));

    // The save dialog for the peer's offer: floods of offers and the rest
    // while it is shown leave it alone; it is the only one.
    QFileDialog* shown = nullptr;
    bool sameDialogAfter = false;
    std::unique_ptr<PollingScript> flood;
    int threadsIdle = 0;
    long residentIdleKiB = 0;
    PollingScript script([&] {
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr) return false;
        if (shown == nullptr) {
            shown = dialog;
            threadsIdle = threadCount();
            residentIdleKiB = residentKiB();
            flood = floodFromInside(30, true, [&] {
                settle();  // no offer of the flood comes after the dialog
                sameDialogAfter = shownDialog<QFileDialog>() == shown;
                answerFileDialog(*shown, (folder_ / "kept.bin").string());
                declineSaveDialogs = true;
            });
        }
        return true;
    });
    peer.sendTo(port, "OP         3kept.bin");
    ASSERT_TRUE(processEventsUntil([&] { return flood && flood->done(); }));
    EXPECT_TRUE(sameDialogAfter);
    peer.sendTo(port, "DAabc");
    peer.sendTo(port, "CLkept.bin");
    processEventsUntil([&] { return form->windowTitle() == "接收完成!"; });
    std::ifstream kept(folder_ / "kept.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "abc") << "the shown dialog's offer went on";

    expectBounded(threadsIdle, residentIdleKiB, 1, 2);
    expectProbesAnswered();
    expectClosesNormally();
}

TEST_F(Flood, RepliesThatFailWithAnErrorBoxShown) {
    form->Edit1->setText("0.0.0.0");  // every reply fails: "Null Remote Address"
    std::unique_ptr<PollingScript> flood;
    std::string boxText;
    int threadsIdle = 0;
    long residentIdleKiB = 0;
    PollingScript script([&] {
        QMessageBox* box = shownDialog<QMessageBox>();
        if (box == nullptr) return false;
        threadsIdle = threadCount();
        residentIdleKiB = residentKiB();
        flood = floodFromInside(30, true, [&, box] {
            // An offer still queued may open a save dialog inside this wait;
            // declined, its reply fails into the box's count like the rest.
            declineSaveDialogs = true;
            processEventsUntil([&] { return false; }, 300);  // the count reaches the text
            boxText = box->text().toStdString();
            form->Edit1->setText("127.0.0.1");
            box->accept();
        });
        return true;
    });
    strangers[0]->sendTo(port, "OK");
    ASSERT_TRUE(processEventsUntil([&] { return flood && flood->done(); }));
    processEventsUntil([&] { return false; }, 300);

    EXPECT_EQ(boxText.rfind("Null Remote Address\n\n", 0), 0u) << boxText;
    EXPECT_NE(boxText.find("之後又發生了"), std::string::npos) << boxText;
    // A save dialog may be shown over the box, and ends at the next failure.
    expectBounded(threadsIdle, residentIdleKiB, 2, 2);
    EXPECT_EQ(dialogsShown(), 0);
    expectProbesAnswered();
    expectClosesNormally();
}

TEST_F(Flood, AHostNameWhoseLookupNeverAnswers) {
    const int threadsIdle = threadCount();
    const long residentIdleKiB = residentKiB();
    form->Edit1->setText("silent.example");
    long handledDuringLookup = 0;
    std::string boxText;
    // Inside the first reply's wait for the lookup: a flood; then the name
    // server gives up, and another flood comes while the error box is shown.
    std::unique_ptr<PollingScript> inBox;
    auto inLookup = floodFromInside(30, true, [&] {
        handledDuringLookup = handled;
        auto sent = std::make_shared<int>(0);
        inBox = std::make_unique<PollingScript>([&, sent] {
            measure();
            if (*sent < 10) {
                burst(100, false);
                ++*sent;
                return false;
            }
            QMessageBox* box = shownDialog<QMessageBox>();
            if (box == nullptr) return false;
            processEventsUntil([] { return false; }, 300);  // the count reaches the text
            boxText = box->text().toStdString();
            form->Edit1->setText("127.0.0.1");
            declineSaveDialogs = true;
            box->accept();
            return true;
        });
        gate.fail();
    });
    strangers[0]->sendTo(port, "OK");
    ASSERT_TRUE(processEventsUntil([&] { return inBox && inBox->done(); }));
    EXPECT_EQ(handledDuringLookup, 1) << "nothing is handled during the lookup";
    EXPECT_EQ(boxText.rfind("Host Lookup Canceled\n\n", 0), 0u) << boxText;
    EXPECT_NE(boxText.find("之後又發生了"), std::string::npos) << boxText;
    EXPECT_EQ(gate.calls(), 1) << "one lookup, and a failed one is kept a while";
    // As with any error box: a save dialog may be shown over it.
    expectBounded(threadsIdle, residentIdleKiB, 2, 2);
    expectProbesAnswered();
    expectClosesNormally();
}

}  // namespace
