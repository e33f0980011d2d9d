// Windows entry point: the arguments arrive as UTF-16 and are handed on as
// UTF-8. The standard streams are switched to binary mode so that the report
// and the messages end in a bare "\n", byte for byte as on other platforms.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <iostream>
#include <string>
#include <vector>

#include "delta/command_line.h"
#include "delta/file_system.h"

namespace {

// Strict conversion: an unpaired surrogate cannot become a path or an option
// and is refused rather than replaced.
bool to_utf8(const wchar_t* wide, std::string& text) {
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0,
                                           /*lpDefaultChar=*/nullptr,
                                           /*lpUsedDefaultChar=*/nullptr);
    if (length <= 0) {
        return false;
    }
    text.assign(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text.data(), length,
                            /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr) != length) {
        return false;
    }
    text.pop_back();  // the terminating NUL
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string text;
        if (!to_utf8(argv[i], text)) {
            std::cerr << "KestrovanDelta: Argument " << i << " is not valid UTF-16\n";
            return kestrovan::delta::kExitFailure;
        }
        args.push_back(std::move(text));
    }
    return kestrovan::delta::run_delta_command(
        args, std::cout, std::cerr,
        kestrovan::delta::error_stream_is_terminal() ? &std::cerr : nullptr);
}
