// The desktop-shell sequence without a desktop, and the logon start, on Windows.

#include "shell_launch.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlguid.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop_shell_win.h"
#include "launcher.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

// A shell-window collection whose FindWindowSW answers with a chosen result and no window;
// nothing else may be called.
class FakeShellWindows : public IShellWindows {
  public:
    explicit FakeShellWindows(HRESULT find_result) : find_result_(find_result) {}
    int find_calls = 0;
    int other_calls = 0;

    HRESULT STDMETHODCALLTYPE FindWindowSW(VARIANT* location, VARIANT* root, int window_class,
                                           long* window, int options,
                                           IDispatch** dispatch) override {
        ++find_calls;
        EXPECT_EQ(location->vt, VT_EMPTY);
        EXPECT_EQ(root->vt, VT_EMPTY);
        EXPECT_EQ(window_class, SWC_DESKTOP);
        EXPECT_EQ(options, SWFO_NEEDDISPATCH);
        *dispatch = nullptr;
        return find_result_;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return other(); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return other(); }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return other();
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return other();
    }
    HRESULT STDMETHODCALLTYPE get_Count(long*) override { return other(); }
    HRESULT STDMETHODCALLTYPE Item(VARIANT, IDispatch**) override { return other(); }
    HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown**) override { return other(); }
    HRESULT STDMETHODCALLTYPE Register(IDispatch*, long, int, long*) override { return other(); }
    HRESULT STDMETHODCALLTYPE RegisterPending(long, VARIANT*, VARIANT*, int, long*) override {
        return other();
    }
    HRESULT STDMETHODCALLTYPE Revoke(long) override { return other(); }
    HRESULT STDMETHODCALLTYPE OnNavigate(long, VARIANT*) override { return other(); }
    HRESULT STDMETHODCALLTYPE OnActivated(long, VARIANT_BOOL) override { return other(); }
    HRESULT STDMETHODCALLTYPE OnCreated(long, IUnknown*) override { return other(); }
    HRESULT STDMETHODCALLTYPE ProcessAttachDetach(VARIANT_BOOL) override { return other(); }

  private:
    HRESULT other() {
        ++other_calls;
        return E_NOTIMPL;
    }
    HRESULT find_result_;
};

TEST(DesktopShellTest, NoDesktopWindowGivesEFail) {
    for (HRESULT find_result : {S_FALSE, E_ACCESSDENIED, E_UNEXPECTED}) {
        FakeShellWindows windows(find_result);
        EXPECT_EQ(shell_execute_through(&windows, L"C:\\windows\\notepad.exe", L""), E_FAIL)
            << std::hex << find_result;
        EXPECT_EQ(windows.find_calls, 1);
        EXPECT_EQ(windows.other_calls, 0);
    }
}

// Wine's secondary logon fails without recording an error; real Windows refuses the unknown
// account. Either way the result is a failure and the password is gone.
TEST(LaunchWithLogonTest, FailedLogonIsNonZeroAndWipesThePassword) {
    LaunchRequest request{L"kestrovan-no-such-account",
                          L"wrong password",
                          L"C:\\",
                          L"C:\\windows\\system32\\cmd.exe",
                          {L"/c", L"exit"}};
    EXPECT_NE(launch_with_logon(request), kErrorSuccess);
    EXPECT_EQ(request.password.size(), 14u);
    EXPECT_TRUE(std::all_of(request.password.begin(), request.password.end(),
                            [](wchar_t c) { return c == 0; }));
}

// Records what direct mode hands to the desktop shell, in place of the shell.
class RecordingShell : public LaunchApi {
  public:
    std::vector<std::wstring> parameters;
    ShellResult shell_execute_from_desktop(const std::wstring&, const std::wstring& text) override {
        parameters.push_back(text);
        return S_OK;
    }
    ErrorCode launch_with_logon(LaunchRequest&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
};

// A shortcut at `link` to `target`, with `arguments` of its own, as the shell saves one.
void make_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                   const std::wstring& arguments) {
    IShellLinkW* shortcut = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&shortcut)),
              S_OK);
    IPersistFile* file = nullptr;
    EXPECT_EQ(shortcut->SetPath(target.wstring().c_str()), S_OK);
    EXPECT_EQ(shortcut->SetArguments(arguments.c_str()), S_OK);
    EXPECT_EQ(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    EXPECT_EQ(file->Save(link.wstring().c_str(), TRUE), S_OK);
    file->Release();
    shortcut->Release();
}

// Files for the shell to resolve: a batch file, a program, and shortcuts to them.
class ResolvedProgramTest : public ::testing::Test {
  protected:
    testing::ShellApartment apartment;
    testing::ScratchDirectory scratch;

    void SetUp() override {
        std::ofstream(scratch.path() / "tool.bat", std::ios::binary) << "@echo off\r\n";
        std::filesystem::copy_file(testing::helper_program("launcher_test_probe"),
                                   scratch.path() / "app.exe");
        make_shortcut(scratch.path() / "to-batch.lnk", scratch.path() / "tool.bat", L"");
        make_shortcut(scratch.path() / "to-program.lnk", scratch.path() / "app.exe", L"");
        make_shortcut(scratch.path() / "with-arguments.lnk", scratch.path() / "app.exe", L"/x");
    }
    std::wstring at(const wchar_t* name) const { return (scratch.path() / name).wstring(); }
};

// An extensionless name or a shortcut that the shell runs as a batch file reaches cmd.exe,
// which expands %...% inside quotation marks. The desktop shell cannot be driven under Wine
// (there is no desktop window), so direct mode runs through the LaunchApi seam here, which
// records what would be handed to the shell; the files and shortcuts it resolves are real.
TEST_F(ResolvedProgramTest, DirectModeRefusesCmdSyntaxForWhatRunsAsABatchFile) {
    const ErrorCode refused = static_cast<ErrorCode>(shell_result_from_error(kErrorBadArguments));
    for (const wchar_t* name : {L"tool", L"tool.bat", L"to-batch.lnk"}) {
        RecordingShell shell;
        EXPECT_EQ(run_direct_launch(at(name), {L"%PATH%"}, shell), refused) << testing::utf8(name);
        EXPECT_TRUE(shell.parameters.empty()) << testing::utf8(name);
    }
    for (const wchar_t* name : {L"app", L"app.exe", L"to-program.lnk"}) {
        RecordingShell shell;
        EXPECT_EQ(run_direct_launch(at(name), {L"%PATH%", L"say \"hi\""}, shell), 0u)
            << testing::utf8(name);
        EXPECT_EQ(shell.parameters, std::vector<std::wstring>{L"\"%PATH%\" \"say \\\"hi\\\"\""})
            << testing::utf8(name);
    }
}

TEST_F(ResolvedProgramTest, KindIsThatOfWhatTheNameResolvesTo) {
    const std::pair<std::wstring, ProgramKind> cases[] = {
        {at(L"tool"), ProgramKind::kBatch},  // PATHEXT: tool.bat
        {at(L"TOOL.BAT"), ProgramKind::kBatch},
        {at(L"to-batch.lnk"), ProgramKind::kBatch},
        {at(L"app"), ProgramKind::kProgram},  // PATHEXT: app.exe
        {at(L"to-program.lnk"), ProgramKind::kProgram},
        // Not known: a shortcut's own arguments come first, a missing file, a relative name
        // (the shell resolves it in its own directory and path).
        {at(L"with-arguments.lnk"), ProgramKind::kUnknown},
        {at(L"missing"), ProgramKind::kUnknown},
        {at(L"missing.bat"), ProgramKind::kUnknown},
        {L"tool.bat", ProgramKind::kUnknown},
    };
    for (const auto& [program, kind] : cases) {
        EXPECT_EQ(shell_program_kind(program), kind) << testing::utf8(program);
    }
}

}  // namespace
}  // namespace kestrovan::launcher
