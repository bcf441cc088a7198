// What the command line prints: one line per event, as text or as a JSON
// object, and on a terminal one live line that shows the state and progress
// of a transfer, redrawn in place at most ten times a second.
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

class Console {
public:
    // json: events as JSON lines. liveLine: draw the live line (only where
    // the output is a terminal; never with json).
    Console(bool json, bool liveLine, std::FILE* out = stdout);

    // One event: its text line, or its fields as one JSON object whose
    // "event" member names it.
    void event(const char* name, const std::string& text, QJsonObject fields = {});
    // A failure the user must hear of: an event like any other with json,
    // otherwise a line on standard error.
    void failure(const char* name, const std::string& text, QJsonObject fields = {});
    // An error that is not an event of a transfer, on standard error.
    void error(const std::string& text);

    // The live line's state text ("尋找對方!"), shown until progress comes.
    void status(const std::string& text);
    // The live line after a block: bytes done of total, the rate in bytes a
    // second (0: not known yet) and the time left at that rate.
    void progress(std::int64_t done, std::int64_t total, double rate);

private:
    void draw(const std::string& line);
    void clearLiveLine();

    bool json_;
    bool liveLine_;
    std::FILE* out_;
    bool lineShown_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastDraw_;
    std::int64_t lastDrawnDone_ = 0;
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
