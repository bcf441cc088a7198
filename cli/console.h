// What the command line prints: one line per event, as text or as a JSON
// object, on standard output; errors on standard error; and on a terminal
// one live line that shows the state and progress of a transfer, redrawn in
// place at most ten times a second. The live line goes to standard error, as
// curl's and wget's progress do, so that standard output can be piped or
// captured whole.
#pragma once

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

struct ConsoleSettings {
    // Events as JSON lines, progress among them.
    bool json = false;
    // No informational lines and no progress events: only failures and
    // errors are printed, and the exit code tells the outcome. The JSON
    // events a script asked for stay.
    bool quiet = false;
    // Draw the live line (where standard error is a terminal, or asked for).
    bool liveLine = false;
};

class Console {
public:
    explicit Console(ConsoleSettings settings, std::FILE* out = stdout, std::FILE* err = stderr);

    // One event: its text line, or its fields as one JSON object whose
    // "event" member names it.
    void event(const char* name, const std::string& text, QJsonObject fields = {});
    // A failure the user must hear of, quiet or not: an event like any other
    // with json, otherwise a line on standard error.
    void failure(const char* name, const std::string& text, QJsonObject fields = {});
    // An error that is not an event of a transfer, on standard error.
    void error(const std::string& text);

    // The live line's state text ("尋找對方!"), shown until progress comes.
    void status(const std::string& text);
    // After a block: bytes done of total, the rate in bytes a second (0: not
    // known yet). Redraws the live line with the time left at that rate, and
    // with json makes a "progress" event, at most four a second.
    void progress(std::int64_t done, std::int64_t total, double rate);
    // The file the progress that follows is of, named in its events; none
    // for figures that count a whole set.
    void progressOf(std::optional<std::filesystem::path> file);

private:
    using Clock = std::chrono::steady_clock;

    // When the last figure of a kind was shown, and how far it was.
    struct Shown {
        std::optional<Clock::time_point> at;
        std::int64_t done = 0;

        // Whether a figure may be shown now, `interval` after the last: the
        // last figure of a transfer at once, but only once, so that a peer
        // that sends more than it announced gets nothing for every block.
        bool due(Clock::time_point now, std::chrono::milliseconds interval, std::int64_t done,
                 std::int64_t total) const;
    };

    void drawProgress(std::int64_t done, std::int64_t total, double rate);
    void progressEvent(std::int64_t done, std::int64_t total, double rate, Clock::time_point now);
    void writeLine(std::FILE* stream, const std::string& line);
    void draw(const std::string& line);
    void clearLiveLine();

    ConsoleSettings settings_;
    std::FILE* out_;
    std::FILE* err_;
    Clock::time_point start_ = Clock::now();  // progress events count their time from here
    bool lineShown_ = false;
    Shown drawn_;
    Shown told_;
    std::optional<std::filesystem::path> progressFile_;
};

// "1.5 MiB", "512 B": a size for a person to read.
std::string readableSize(double bytes);
// "12.3 MiB/s".
std::string readableRate(double bytesPerSecond);
// Seconds with two decimals, "0.42".
std::string secondsText(double seconds);
// Bytes, or a path, as a JSON string: always valid UTF-8 (see shownText).
QString jsonText(std::string_view bytes);
QString jsonPath(const std::filesystem::path& path);

}  // namespace cli
