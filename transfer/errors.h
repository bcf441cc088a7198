// Failures of the transfer layer. They are exceptions: a handler that meets one
// stops at once, and the application shows the text in an error message box.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace transfer {

// The base of every failure the program reports; what() is the text shown.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text a failure is shown with: what() of an exception, "Unknown
// error" for anything else; empty when there is none.
std::string errorText(const std::exception_ptr& error);

// A failure of the UDP endpoint (socket creation, host lookup, bad address).
class UDPSockError : public Exception {
public:
    using Exception::Exception;
};

// The system would not send a datagram (no route to the host, say); what()
// is the system's reason.
class SendRefused : public UDPSockError {
public:
    using UDPSockError::UDPSockError;
};

// Codes of a failed file operation, each one the program raises. ioErrorText
// gives each its text; FileNotOpen has none of its own ("I/O error 103").
namespace io_code {
inline constexpr int FileNotFound = 2;
inline constexpr int PathNotFound = 3;
inline constexpr int TooManyOpenFiles = 4;
inline constexpr int AccessDenied = 5;
inline constexpr int ReadBeyondEnd = 100;  // a file shorter than the bytes a digest or a send needs
inline constexpr int DiskFull = 101;
inline constexpr int FileNotOpen = 103;
}  // namespace io_code

// The text that belongs to a file-operation code: "File not found",
// "Invalid filename", ..., or "I/O error <code>" for any code without a text.
std::string ioErrorText(int code);

// A failed file operation, with its code and the code's text.
class InOutError : public Exception {
public:
    explicit InOutError(int code);
    InOutError(int code, const std::string& text);

    // Maps a POSIX errno of an operation on `path` to the code a user is shown:
    // ENOENT is "File not found" when the folder exists and "Invalid filename"
    // when it does not, and ENOTDIR is "Invalid filename" too; EACCES, EPERM,
    // EROFS, EISDIR and ETXTBSY are "File access denied"; EMFILE and ENFILE
    // "Too many open files"; ENOSPC and EDQUOT "Disk full". Any other errno e
    // gives code e with the text "I/O error e".
    static InOutError fromErrno(int err, const std::filesystem::path& path = {});

    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace transfer
