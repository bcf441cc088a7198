#include "cli/console.h"

#include <QJsonDocument>

#include <cmath>

#include "cli/byte_text.h"

namespace cli {

namespace {

// A person reads the line at this rate; drawing it more often costs the
// terminal work and shows nothing more.
constexpr std::chrono::milliseconds kRedrawInterval{100};
// Progress events are read by a script: four a second follow a transfer
// closely and keep the log of a long one small.
constexpr std::chrono::milliseconds kProgressEventInterval{250};

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The text with every control character as "?": an offered file name comes
// from the network, and a terminal would act on the escape sequences in it.
// Bytes that are no UTF-8 (a path's) show as "\xNN".
std::string printable(std::string_view bytes) {
    std::string text = shownText(bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            text[i] = '?';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            text.replace(i, 2, "?");  // U+0080 to U+009F
        }
    }
    return text;
}

// "0:07", "1:02:03".
std::string readableDuration(double seconds) {
    const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

}  // namespace

std::string readableSize(double bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return format("%.0f B", bytes);
    int unit = -1;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    return format("%.1f ", bytes) + kUnits[unit];
}

std::string readableRate(double bytesPerSecond) { return readableSize(bytesPerSecond) + "/s"; }

std::string secondsText(double seconds) { return format("%.2f", seconds); }

QString jsonText(std::string_view bytes) { return QString::fromStdString(shownText(bytes)); }

QString jsonPath(const std::filesystem::path& path) { return jsonText(path.native()); }

Console::Console(ConsoleSettings settings, std::FILE* out, std::FILE* err)
    : settings_(settings), out_(out), err_(err) {}

void Console::event(const char* name, const std::string& text, QJsonObject fields) {
    if (settings_.json) {
        fields.insert(QStringLiteral("event"), QString::fromUtf8(name));
        writeLine(out_, QJsonDocument(fields).toJson(QJsonDocument::Compact).toStdString());
    } else if (!settings_.quiet) {
        writeLine(out_, printable(text));
    }
}

void Console::failure(const char* name, const std::string& text, QJsonObject fields) {
    if (settings_.json)
        event(name, text, std::move(fields));
    else
        error(text);
}

void Console::error(const std::string& text) { writeLine(err_, "udpfiletransfer-cli: " + printable(text)); }

void Console::status(const std::string& text) {
    told_.done = 0;  // a new transfer may follow, with its own last figure
    if (!settings_.liveLine) return;
    drawn_ = {};  // a change of state shows at once
    draw(text);
}

void Console::progressOf(std::optional<std::filesystem::path> file) {
    progressFile_ = std::move(file);
    drawn_.done = 0;
    told_.done = 0;
}

bool Console::Shown::due(Clock::time_point now, std::chrono::milliseconds interval, std::int64_t figure,
                         std::int64_t total) const {
    const bool lastFigure = total > 0 && figure >= total && done < total;
    return !at || now - *at >= interval || lastFigure;
}

void Console::progress(std::int64_t done, std::int64_t total, double rate) {
    const auto now = Clock::now();
    // The event first: it clears the live line, which is then drawn anew.
    if (settings_.json && !settings_.quiet && told_.due(now, kProgressEventInterval, done, total)) {
        told_ = {now, done};
        progressEvent(done, total, rate, now);
    }
    if (settings_.liveLine && total > 0 && drawn_.due(now, kRedrawInterval, done, total)) {
        drawn_ = {now, done};
        drawProgress(done, total, rate);
    }
}

// "elapsed" is the command's own clock, so that a script can tell the time
// between two events without the delay of the pipe it reads them from.
void Console::progressEvent(std::int64_t done, std::int64_t total, double rate, Clock::time_point now) {
    QJsonObject fields{{"done", static_cast<qint64>(done)},
                       {"total", static_cast<qint64>(total)},
                       {"rate", rate},
                       {"elapsed", std::chrono::duration<double>(now - start_).count()}};
    if (progressFile_) fields.insert(QStringLiteral("file"), jsonPath(*progressFile_));
    event("progress", std::string(), std::move(fields));
}

void Console::drawProgress(std::int64_t done, std::int64_t total, double rate) {
    std::string line = readableSize(static_cast<double>(done)) + " / " + readableSize(static_cast<double>(total)) +
                       format("(%.0f%%)", std::floor(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    if (rate > 0) {
        line += " " + readableRate(rate);
        if (done < total) line += " 剩餘 " + readableDuration(static_cast<double>(total - done) / rate);
    }
    draw(line);
}

// Every line clears the live line first: both streams may be the same
// terminal, and the line would otherwise run into the live line's text.
void Console::writeLine(std::FILE* stream, const std::string& line) {
    clearLiveLine();
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void Console::draw(const std::string& line) {
    // Back to the start of the line, the new text, the rest of the line erased.
    std::fputs(("\r" + printable(line) + "\x1b[K").c_str(), err_);
    std::fflush(err_);
    lineShown_ = true;
}

void Console::clearLiveLine() {
    if (!lineShown_) return;
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    lineShown_ = false;
}

}  // namespace cli
