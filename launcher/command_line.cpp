/*
 * Turns argument lists into command-line text and batch text back into arguments. The kind of
 * program, given by the caller or taken from the file name's ending, selects the form: a program's
 * arguments are escaped and cannot be refused, while a batch file's are only enclosed in marks, so
 * some are refused. An unknown kind takes the batch form with one more refusal. The functions
 * share no state.
 */
#include "command_line.h"

namespace kestrovan::launcher {

std::wstring quote_argument(const std::wstring& text) {
    std::wstring quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back(L'"');
    // Length of the backslash run just read; it is written only once the next character, or the
    // end, shows whether it must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // One backslash before a mark becomes three: a pair that reads as one backslash, and
            // one that escapes the mark.
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted.push_back(L'"');
            backslashes = 0;
        } else {
            quoted.append(backslashes, L'\\');
            quoted.push_back(c);
            backslashes = 0;
        }
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring join_arguments(const std::vector<std::wstring>& arguments) {
    std::wstring joined;
    for (const std::wstring& argument : arguments) {
        // Works as a "not the first" test because even an empty argument adds two marks.
        if (!joined.empty()) {
            joined.push_back(L' ');
        }
        joined += quote_argument(argument);
    }
    return joined;
}

bool is_batch_file(const std::wstring& program) {
    std::size_t end = program.size();
    while (end > 0 && (program[end - 1] == L'.' || program[end - 1] == L' ')) {
        --end;
    }
    // "run.BAT. " is trimmed from 9 characters to 7, so the dot is looked for at index 3. The
    // length test keeps that index from wrapping below zero.
    if (end < 4 || program[end - 4] != L'.') {
        return false;
    }
    std::wstring extension = program.substr(end - 3, 3);
    for (wchar_t& c : extension) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return extension == L"bat" || extension == L"cmd";
}

bool join_batch_arguments(const std::vector<std::wstring>& arguments, std::wstring& joined) {
    joined.clear();
    for (const std::wstring& argument : arguments) {
        if (argument.find_first_of(L"\"%!\r\n") != std::wstring::npos) {
            // Drops the arguments already appended, so a refusal never leaves a partial command
            // line.
            joined.clear();
            return false;
        }
        if (!joined.empty()) {
            joined.push_back(L' ');
        }
        joined.push_back(L'"');
        joined += argument;
        joined.push_back(L'"');
    }
    return true;
}

ProgramKind program_kind_by_name(const std::wstring& program) {
    return is_batch_file(program) ? ProgramKind::kBatch : ProgramKind::kProgram;
}

bool join_arguments_for(ProgramKind kind, const std::vector<std::wstring>& arguments,
                        std::wstring& joined) {
    switch (kind) {
        case ProgramKind::kProgram:
            joined = join_arguments(arguments);
            return true;
        case ProgramKind::kBatch:
            return join_batch_arguments(arguments, joined);
        case ProgramKind::kUnknown:
            break;
    }
    // Enclosed in quotation marks without one inside, an argument reads the same to cmd.exe
    // and to CommandLineToArgvW, except for backslashes before the closing mark.
    for (const std::wstring& argument : arguments) {
        if (!argument.empty() && argument.back() == L'\\') {
            joined.clear();
            return false;
        }
    }
    return join_batch_arguments(arguments, joined);
}

bool join_arguments_for(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        std::wstring& joined) {
    return join_arguments_for(program_kind_by_name(program), arguments, joined);
}

std::vector<std::wstring> split_batch_arguments(const std::wstring& parameters) {
    std::vector<std::wstring> arguments;
    const std::size_t n = parameters.size();
    std::size_t i = 0;
    auto is_blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (true) {
        while (i < n && is_blank(parameters[i])) {
            ++i;
        }
        if (i == n) {
            break;
        }
        std::wstring argument;
        bool quoted = false;
        // A blank ends the argument only outside marks: "a b"c gives a bc, and "" still gives an
        // empty argument. An unclosed mark runs to the end of the text.
        for (; i < n && (quoted || !is_blank(parameters[i])); ++i) {
            if (parameters[i] == L'"') {
                quoted = !quoted;
            } else {
                argument.push_back(parameters[i]);
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace kestrovan::launcher
