#include "transfer/fast/hash_worker.h"
#include "transfer/errors.h"
#include "transfer/binary_file.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

using namespace transfer;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kPiece = static_cast<std::int64_t>(kSha256ReadSize);

Sha256::Digest digestOf(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string patterned(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

std::unique_ptr<HashWorker> threaded() { return std::make_unique<ThreadHashWorker>(); }
std::unique_ptr<HashWorker> inlined() { return std::make_unique<InlineHashWorker>(); }

// Waits for the worker, as a session does between its ticks.
void waitFor(HashWorker& worker, const FileHash& hash) {
    while (!hash.complete()) worker.waitIdle(100ms);
    worker.rethrowFailure();
}

class FileHashTest : public test_support::ScratchFolderTest {};

// The digest is that of the file's bytes whatever the pieces it is told of:
// all at once (a sender from its file), a held prefix first and then the rest
// as it is written (a resuming receiver), in steps that cut pieces anywhere;
// read back, or handed over as they are sent or written, after a prefix read
// back or none; a small file as a large one.
TEST_F(FileHashTest, GivesTheFilesDigestForEveryPatternOfPieces) {
    const struct {
        const char* name;
        std::int64_t size;
        std::vector<std::int64_t> told;    // read back: what is there, step by step
        std::vector<std::int64_t> handed;  // then handed over: the pieces' sizes
    } cases[] = {
        {"an empty file", 0, {0}, {}},
        {"one byte", 1, {1}, {}},
        {"exactly one piece", kPiece, {kPiece}, {}},
        {"many pieces and a tail, at once", 5 * kPiece + 17, {5 * kPiece + 17}, {}},
        {"written a little at a time", 2 * kPiece + 3, {1, 4096, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 3}, {}},
        {"a resumed prefix, then the rest", 3 * kPiece + 5, {kPiece + 7, kPiece + 8, 3 * kPiece + 5}, {}},
        {"handed over in pieces of every size", 3 * kPiece + 4097, {0}, {1, 4096, kPiece - 1, kPiece, kPiece + 1}},
        {"a resumed prefix read back, the rest handed over", 2 * kPiece + 9, {kPiece + 7}, {2, kPiece}},
        {"more handed over than the worker may hold", 12 * kPiece, {0}, std::vector<std::int64_t>(12, kPiece)},
        {"a small file handed over", 5000, {0}, {1000, 4000}},
        {"a small file's prefix read back, its rest handed over", 5000, {3000}, {2000}},
    };
    for (const auto& makeWorker : {threaded, inlined}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string bytes = patterned(c.size);
            const auto path = folder_ / "file.bin";
            test_support::writeFile(path, bytes);
            const auto worker = makeWorker();
            const BinaryFile file = BinaryFile::openForReading(path);
            FileHash hash(*worker, file.descriptor(), c.told.front(), c.size);
            for (const std::int64_t told : c.told) hash.extend(told);
            std::size_t at = static_cast<std::size_t>(c.told.back());
            for (const std::int64_t piece : c.handed) {
                hash.add(std::string_view(bytes).substr(at, static_cast<std::size_t>(piece)));
                at += static_cast<std::size_t>(piece);
            }
            ASSERT_EQ(at, bytes.size());
            waitFor(*worker, hash);
            EXPECT_EQ(hash.finish(), digestOf(bytes));
        }
    }
}

// A small file's bytes are hashed on the owner's thread as they are handed
// over: done at once, with no wake-up of the worker's thread (a set of small
// files paid two for each). A large one's go to the worker.
TEST_F(FileHashTest, ASmallFileIsHashedWithoutTheWorkersThread) {
    std::atomic<int> wakes = 0;
    ThreadHashWorker worker([&] { ++wakes; });
    const auto path = folder_ / "small.bin";
    const std::string bytes = patterned(FileHash::kHashedHere);
    test_support::writeFile(path, bytes);
    const BinaryFile file = BinaryFile::openForReading(path);
    for (int again = 0; again < 3; ++again) {
        FileHash hash(worker, file.descriptor(), 100, std::ssize(bytes));
        hash.add(std::string_view(bytes).substr(100));
        ASSERT_TRUE(hash.complete());
        EXPECT_EQ(hash.finish(), digestOf(bytes));
    }
    EXPECT_EQ(wakes, 0);

    const std::string large = patterned(FileHash::kHashedHere + 1);
    FileHash hash(worker, file.descriptor(), 0, std::ssize(large));
    hash.add(large);
    waitFor(worker, hash);
    EXPECT_EQ(hash.finish(), digestOf(large));
    while (wakes == 0) std::this_thread::yield();  // the worker's thread ran it
}

// A worker that runs nothing until told: a worker that falls behind.
class HeldWorker final : public HashWorker {
public:
    void post(Job job) override {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    void runHere(Job job) override { post(std::move(job)); }
    bool waitIdle(std::chrono::milliseconds) override { return false; }
    void rethrowFailure() override {}
    void cancel() override {}
    void runAll() {
        for (;;) {
            Job job;
            {
                const std::lock_guard lock(mutex_);
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.erase(jobs_.begin());
            }
            while (job()) {
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<Job> jobs_;
};

// Bytes handed over to a worker that falls behind wait in memory up to
// kMostWaiting; the owner then waits for it, so memory stays flat however
// fast a connection is.
TEST_F(FileHashTest, HandingOverWaitsOnceTheWorkerIsFarBehind) {
    const std::string bytes = patterned(static_cast<std::int64_t>(FileHash::kMostWaiting) + kPiece);
    const auto path = folder_ / "file.bin";
    test_support::writeFile(path, bytes);
    const BinaryFile file = BinaryFile::openForReading(path);
    HeldWorker worker;
    FileHash hash(worker, file.descriptor(), 0, std::ssize(bytes));
    hash.add(std::string_view(bytes).substr(0, FileHash::kMostWaiting));
    auto last =
        std::async(std::launch::async, [&] { hash.add(std::string_view(bytes).substr(FileHash::kMostWaiting)); });
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout) << "it cannot go on before the worker runs";
    worker.runAll();
    last.get();
    worker.runAll();
    ASSERT_TRUE(hash.complete());
    EXPECT_EQ(hash.finish(), digestOf(bytes));
}

// A file that holds fewer bytes than it was said to (it shrank) fails the
// hash with the error a short read gives, on the session's thread.
TEST_F(FileHashTest, AFileThatShrankFailsWithReadBeyondEnd) {
    for (const auto& makeWorker : {threaded, inlined}) {
        const auto path = folder_ / "short.bin";
        test_support::writeFile(path, patterned(kPiece + 10));
        const auto worker = makeWorker();
        const BinaryFile file = BinaryFile::openForReading(path);
        FileHash hash(*worker, file.descriptor(), kPiece + 11, kPiece + 11);
        worker->waitIdle(10s);
        test_support::expectInOutError([&] { worker->rethrowFailure(); }, io_code::ReadBeyondEnd,
                                       InOutError(io_code::ReadBeyondEnd).what());
        EXPECT_FALSE(hash.complete());
    }
}

// The descriptor the hash reads is its own: the owner may close its file
// (a session that ends) while the worker still reads.
TEST_F(FileHashTest, ReadsOnAfterTheOwnerClosedItsFile) {
    const std::string bytes = patterned(4 * kPiece);
    const auto path = folder_ / "file.bin";
    test_support::writeFile(path, bytes);
    ThreadHashWorker worker;
    std::optional<BinaryFile> file = BinaryFile::openForReading(path);
    FileHash hash(worker, file->descriptor(), std::ssize(bytes), std::ssize(bytes));
    file.reset();
    waitFor(worker, hash);
    EXPECT_EQ(hash.finish(), digestOf(bytes));
}

// A worker destroyed or cancelled while a job runs stops it after its step
// and lets go of it: no thread and no job's state are left behind, however
// long the job would have run.
TEST(ThreadHashWorkerTest, StopsAJobMidwayWhenCancelledOrDestroyed) {
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "destroyed");
        auto state = std::make_shared<std::atomic<int>>(0);
        const std::weak_ptr<std::atomic<int>> left = state;
        {
            ThreadHashWorker worker;
            worker.post([state = std::move(state)] {
                ++*state;
                std::this_thread::sleep_for(1ms);
                return true;  // never done
            });
            worker.post([] { return false; });
            while (left.lock() && left.lock()->load() < 3) std::this_thread::yield();
            if (cancelFirst) {
                worker.cancel();
                EXPECT_TRUE(left.expired());
                EXPECT_TRUE(worker.waitIdle(0ms));
                // The worker takes new jobs after a cancel.
                std::atomic<bool> ran = false;
                worker.post([&] { return ran = true, false; });
                EXPECT_TRUE(worker.waitIdle(10s));
                EXPECT_TRUE(ran);
            }
        }
        EXPECT_TRUE(left.expired());
    }
}

// A failure on the worker comes back once, as the exception it was, and the
// jobs after it still run; the wake-up comes each time the queue empties.
TEST(ThreadHashWorkerTest, CarriesAFailureBackAndWakesWhenIdle) {
    std::atomic<int> wakes = 0;
    std::atomic<bool> later = false;
    ThreadHashWorker worker([&] { ++wakes; });
    worker.post([]() -> bool { throw InOutError(io_code::DiskFull); });
    worker.post([&] { return later = true, false; });
    ASSERT_TRUE(worker.waitIdle(10s));
    EXPECT_TRUE(later);
    EXPECT_THROW(worker.rethrowFailure(), InOutError);
    EXPECT_NO_THROW(worker.rethrowFailure());
    while (wakes == 0) std::this_thread::yield();  // called after the idle state is seen
    EXPECT_GE(wakes, 1);
}

}  // namespace
