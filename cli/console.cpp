#include "cli/console.h"

#include <QJsonDocument>

#include <cmath>

#include "cli/byte_text.h"

namespace cli {

namespace {

// A person reads the line at this rate; drawing it more often costs the
// terminal work and shows nothing more.
constexpr std::chrono::milliseconds kRedrawInterval{100};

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

Console::Console(bool json, bool liveLine, std::FILE* out) : json_(json), liveLine_(liveLine && !json), out_(out) {}

void Console::event(const char* name, const std::string& text, QJsonObject fields) {
    clearLiveLine();
    if (json_) {
        fields.insert(QStringLiteral("event"), QString::fromUtf8(name));
        const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), out_);
    } else {
        std::fputs(printable(text).c_str(), out_);
    }
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Console::failure(const char* name, const std::string& text, QJsonObject fields) {
    if (json_)
        event(name, text, std::move(fields));
    else
        error(text);
}

void Console::error(const std::string& text) {
    clearLiveLine();
    std::fprintf(stderr, "udpfiletransfer-cli: %s\n", printable(text).c_str());
    std::fflush(stderr);
}

void Console::status(const std::string& text) {
    if (!liveLine_) return;
    lastDraw_.reset();  // a change of state shows at once
    lastDrawnDone_ = 0;
    draw(text);
}

void Console::progress(std::int64_t done, std::int64_t total, double rate) {
    if (!liveLine_ || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    // The last figure of a transfer is drawn at once, but only once: a peer
    // that sends more than it announced gets no redraw for every block.
    const bool lastFigure = done >= total && lastDrawnDone_ < total;
    if (lastDraw_ && now - *lastDraw_ < kRedrawInterval && !lastFigure) return;
    lastDraw_ = now;
    lastDrawnDone_ = done;

    std::string line = readableSize(static_cast<double>(done)) + " / " + readableSize(static_cast<double>(total)) +
                       format("(%.0f%%)", std::floor(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    if (rate > 0) {
        line += " " + readableRate(rate);
        if (done < total) line += " 剩餘 " + readableDuration(static_cast<double>(total - done) / rate);
    }
    draw(line);
}

void Console::draw(const std::string& line) {
    // Back to the start of the line, the new text, the rest of the line erased.
    std::fputs(("\r" + printable(line) + "\x1b[K").c_str(), out_);
    std::fflush(out_);
    lineShown_ = true;
}

void Console::clearLiveLine() {
    if (!lineShown_) return;
    std::fputs("\r\x1b[K", out_);
    lineShown_ = false;
}

}  // namespace cli
