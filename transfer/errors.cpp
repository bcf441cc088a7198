#include "transfer/errors.h"

#include <cerrno>
#include <system_error>

namespace transfer {

namespace {

std::string genericIoErrorText(int code) { return "I/O error " + std::to_string(code); }

// A missing file is "File not found" only when the folder that should hold it
// exists; otherwise the name itself leads nowhere.
int codeForMissingEntry(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ignored;
    return std::filesystem::is_directory(folder, ignored) ? io_code::FileNotFound : io_code::PathNotFound;
}

}  // namespace

std::string ioErrorText(int code) {
    switch (code) {
        case io_code::FileNotFound:
            return "File not found";
        case io_code::PathNotFound:
            return "Invalid filename";
        case io_code::TooManyOpenFiles:
            return "Too many open files";
        case io_code::AccessDenied:
            return "File access denied";
        case io_code::ReadBeyondEnd:
            return "Read beyond end of file";
        case io_code::DiskFull:
            return "Disk full";
        default:
            return genericIoErrorText(code);
    }
}

InOutError::InOutError(int code) : InOutError(code, ioErrorText(code)) {}

InOutError::InOutError(int code, const std::string& text) : Exception(text), code_(code) {}

InOutError InOutError::fromErrno(int err, const std::filesystem::path& path) {
    switch (err) {
        case ENOENT:
            return InOutError(codeForMissingEntry(path));
        case ENOTDIR:
            return InOutError(io_code::PathNotFound);
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY:
            return InOutError(io_code::AccessDenied);
        case EMFILE:
        case ENFILE:
            return InOutError(io_code::TooManyOpenFiles);
        case ENOSPC:
        case EDQUOT:
            return InOutError(io_code::DiskFull);
        default:
            // Built from the number itself: an errno that happens to equal one of
            // the codes above (EIO is 5) must not borrow that code's text.
            return InOutError(err, genericIoErrorText(err));
    }
}

std::string errorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace transfer
