// The desktop-shell sequence without a desktop, and the logon start, on Windows.

#include "shell_launch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_shell_win.h"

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

}  // namespace
}  // namespace kestrovan::launcher
