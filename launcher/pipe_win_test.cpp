// The private pipe as Windows keeps it: read back from the kernel object (Wine stores these
// even where it does not enforce them), and cmd.exe's handling of batch arguments.

#include "pipe.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "command_line.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

// These tests set PipeServer or PipeClient against a raw Win32 handle on the same pipe name, so
// what is checked comes from the kernel and not from the class under test. Each pipe test takes a
// fresh name from make_pipe_name, which keeps runs from meeting each other's pipes. The last test
// instead starts a real batch file with the line built by join_arguments_for and compares what the
// script recorded. Tests whose outcome Wine would falsify call the helper here first, which looks
// for an export that only Wine's ntdll has, and skip.
bool running_on_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Copying is deleted because two owners would close the same handle twice. Both null and
// INVALID_HANDLE_VALUE count as empty: CreateFileW and CreateNamedPipeW fail with the latter,
// while a token handle that was never filled in stays null.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

std::vector<BYTE> token_user() {
    HANDLE raw = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
    OwnedHandle token(raw);
    DWORD size = 0;
    // Called without a buffer, this fails by design and only stores the needed size. The SID
    // follows TOKEN_USER in the same buffer and is pointed to from it, so the returned vector must
    // outlive any use of that SID.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, user.data(), size, &size));
    return user;
}

std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
    // The largest possible SID size serves as the buffer size. The vector may stay longer than the
    // SID, which is harmless because EqualSid goes by the length recorded in the SID itself.
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    return sid;
}

// A synchronous byte pipe with default security, as any process of the user can create.
HANDLE plain_pipe(const std::wstring& name, DWORD instances) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances,
                            /*nOutBufferSize=*/4096, /*nInBufferSize=*/4096,
                            /*nDefaultTimeOut=*/0, /*lpSecurityAttributes=*/nullptr);
}

// A process that learnt the name (it is on the broker's command line) and created the pipe
// first must not get the client as a second instance of its pipe.
TEST(PipeWinTest, ClientPipeIsTheFirstInstanceOfItsName) {
    if (running_on_wine()) {
        GTEST_SKIP() << "Wine (8.0) ignores FILE_FLAG_FIRST_PIPE_INSTANCE and joins the existing "
                        "pipe; a run on Windows must check this";
    }
    const std::wstring name = make_pipe_name();
    // Unlimited instances leave room for a second one, so the instance limit cannot be the reason
    // that create fails below.
    OwnedHandle squatter(plain_pipe(name, PIPE_UNLIMITED_INSTANCES));
    ASSERT_TRUE(squatter.valid());
    PipeServer server;
    EXPECT_EQ(server.create(name), kErrorAccessDenied);
}

TEST(PipeWinTest, ClientPipeAdmitsOnlyItsUserAndSystemAndIsLabelledMedium) {
    const std::wstring name = make_pipe_name();
    PipeServer server;
    ASSERT_EQ(server.create(name), kErrorSuccess);
    // The connect is started but never waited for, so it stays marked pending and the PipeServer
    // destructor settles it.
    ASSERT_EQ(server.begin_connect(), kErrorSuccess);
    // Generic read access includes READ_CONTROL, which GetSecurityInfo needs on this handle.
    OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client.valid()) << GetLastError();

    DWORD flags = 0;
    DWORD instances = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client.get(), &flags, nullptr, nullptr, &instances));
    // PIPE_TYPE_BYTE is zero and cannot be tested as a bit, so byte mode shows as the absence of
    // the message bit.
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
    EXPECT_EQ(instances, 1u);

    PACL dacl = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Asking for the label, unlike asking for the whole SACL, needs no special privilege. The
    // label still arrives through the SACL pointer.
    ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, &sacl, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Both ACL pointers lead into the one descriptor allocation, so it is freed once, at scope
    // end, even when an ASSERT returns early.
    struct Freed {
        PSECURITY_DESCRIPTOR d;
        ~Freed() { LocalFree(d); }
    } freed{descriptor};

    const std::vector<BYTE> user = token_user();
    const std::vector<BYTE> system = well_known_sid(WinLocalSystemSid);
    // The order matters: entries are compared by index, and PipeSecurity::build adds the user
    // first and the system account second.
    const PSID expected[] = {reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                             const_cast<BYTE*>(system.data())};
    // A null DACL would grant access to everyone, so it must fail here and not pass as an empty
    // list.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2u);
    for (DWORD i = 0; i < 2; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // SidStart is the first DWORD of a SID stored inline in the entry, so its address is the
        // SID's address.
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), expected[i])) << i;
    }

    const std::vector<BYTE> medium = well_known_sid(WinMediumLabelSid);
    ASSERT_NE(sacl, nullptr) << "no mandatory label";
    ASSERT_EQ(sacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(sacl, 0, &ace));
    const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&label->SidStart), const_cast<BYTE*>(medium.data())));
    // No write up is 0x1 and no read up is 0x2, so the masked value must be 0x3; a label that only
    // forbids writing up gives 0x1 and fails.
    EXPECT_EQ(
        label->Mask & (SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP),
        static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP));
}

// The broker's open lets the pipe's server identify it, never act as it.
TEST(PipeWinTest, BrokerAllowsTheServerOnlyToIdentifyIt) {
    if (running_on_wine()) {
        GTEST_SKIP() << "Wine's ImpersonateNamedPipeClient impersonates at full level whatever "
                        "the client asked for; a run on Windows must check this";
    }
    const std::wstring name = make_pipe_name();
    OwnedHandle pipe(plain_pipe(name, 1));
    ASSERT_TRUE(pipe.valid());
    PipeClient broker;
    // ConnectNamedPipe below blocks this thread, so the client needs its own. A deferred launch
    // would not run until opened.get(), which the blocked thread would never reach.
    auto opened = std::async(std::launch::async, [&] {
        const ErrorCode code = broker.open(name, 10000);
        char byte = 0;
        if (code == kErrorSuccess) {
            broker.write_all(&byte, 1);  // impersonation needs data read from the client
        }
        return code;
    });
    const BOOL connected = ConnectNamedPipe(pipe.get(), nullptr);
    // ERROR_PIPE_CONNECTED means the client arrived between the pipe's creation and this call,
    // which is also a connection.
    ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    // Joining before the read cannot deadlock: the single byte fits the 4096-byte pipe buffer, so
    // the client's write needs no reader.
    ASSERT_EQ(opened.get(), kErrorSuccess);
    char byte = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe.get(), &byte, 1, &got, nullptr));
    ASSERT_TRUE(ImpersonateNamedPipeClient(pipe.get()));
    HANDLE raw = nullptr;
    // TRUE checks access against the process token, since an identification-level token cannot be
    // used to open objects.
    const BOOL has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    const DWORD open_error = GetLastError();
    // Reverting comes before the ASSERT, whose early return would leave the thread impersonating
    // in later tests. The error was saved first because this call may overwrite it.
    RevertToSelf();
    ASSERT_TRUE(has_token) << open_error;
    OwnedHandle token(raw);
    SECURITY_IMPERSONATION_LEVEL level{};
    DWORD size = 0;
    ASSERT_TRUE(
        GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &size));
    EXPECT_EQ(level, SecurityIdentification);
}

// cmd.exe, not CommandLineToArgvW, splits a batch file's command line: an argument built for
// the latter would run "calc" here. The batch file writes each argument as it received it.
TEST(PipeWinTest, BatchFileReceivesEveryArgumentWhole) {
    testing::ScratchDirectory scratch;
    const std::filesystem::path script = scratch.path() / "record.cmd";
    const std::filesystem::path record = scratch.path() / "record.txt";
    const std::filesystem::path injected = scratch.path() / "injected.txt";
    {
        std::ofstream out(script, std::ios::binary);
        // There is no space before the redirection because echo would record it. %1 keeps its
        // surrounding quotes, so the expected text has them too.
        out << "@echo off\r\n"
            << "echo [%1] [%2] [%3]> \"" << record.string() << "\"\r\n";
    }
    // If cmd honoured the ampersand, the first argument would end at "a" and the rest would run as
    // an echo that creates injected.txt.
    const std::vector<std::wstring> arguments = {L"a&echo x>" + injected.wstring(), L"x|y <z",
                                                 L"^(p)"};
    std::vector<std::wstring> command{script.wstring()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::wstring joined;
    ASSERT_TRUE(join_arguments_for(script.wstring(), command, joined));
    // CreateProcessW may write to its command line, so it gets a mutable, null-terminated copy.
    std::vector<wchar_t> line(joined.begin(), joined.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(script.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, scratch.path().wstring().c_str(), &startup, &process))
        << GetLastError();
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::ifstream in(record, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[\"" + testing::utf8(arguments[0]) + "\"] [\"x|y <z\"] [\"^(p)\"]\r\n");
    EXPECT_FALSE(std::filesystem::exists(injected)) << "cmd ran a command from an argument";
}

}  // namespace
}  // namespace kestrovan::launcher
