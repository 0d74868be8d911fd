// Files and folders on Windows: known folders and the executable's name against answers
// the test chooses, and the files themselves in a folder whose name is not ASCII.
#include "platform/files_windows.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.hpp"
#include "windows_test_support.hpp"

using namespace locator;
using locator::testing::kUnicodeName;
using locator::testing::ScopedSystemEnv;
using locator::testing::UnicodeTempDir;
namespace fs = std::filesystem;

namespace {

// What the fake system answers, and what it was asked.
struct Folders {
    std::vector<std::pair<const KNOWNFOLDERID*, std::wstring>> known;  // the rest fail
    std::wstring moduleName;
    int frees = 0;
    std::vector<DWORD> moduleBufferSizes;
};
Folders* folders = nullptr;

HRESULT STDAPICALLTYPE fakeKnownFolder(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
    *path = nullptr;
    for (const auto& [folder, value] : folders->known) {
        if (IsEqualGUID(id, *folder)) {
            *path = _wcsdup(value.c_str());
            return S_OK;
        }
    }
    return E_FAIL;
}
void STDAPICALLTYPE fakeFree(LPVOID memory) {
    ++folders->frees;
    free(memory);
}
// As the system does it: a name too long for the buffer is cut to fill it.
DWORD WINAPI fakeModuleFileName(HMODULE, LPWSTR buffer, DWORD size) {
    folders->moduleBufferSizes.push_back(size);
    const std::wstring& name = folders->moduleName;
    if (name.size() >= size) {
        std::wmemcpy(buffer, name.data(), size - 1);
        buffer[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    return static_cast<DWORD>(name.size());
}

struct FakeFolders : Folders {
    windows::FolderApi api{fakeKnownFolder, fakeFree, fakeModuleFileName};
    FakeFolders() { folders = this; }
    ~FakeFolders() { folders = nullptr; }
};

std::vector<std::uint8_t> currentUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<std::uint64_t> buffer(64);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer.data(), buffer.size() * 8, &size);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(WindowsFiles, HelperNamesAreTheWindowsOnes) {
    EXPECT_STREQ(kScannerFileName, "scanner.exe");
    EXPECT_STREQ(kScannerNotFound,
                 "Scanner helper scanner.exe was not found. Rebuild the Windows release so the embedded scanner "
                 "payload is included.");
}

TEST(WindowsFiles, CacheIsTheLocalApplicationDataFolder) {
    const std::wstring profile = L"C:\\Users\\" + tdl::platform::wide(kUnicodeName) + L"\\AppData\\Local";
    {
        FakeFolders fake;
        fake.known = {{&FOLDERID_LocalAppData, profile}};
        ScopedSystemEnv env("LOCALAPPDATA", "D:\\elsewhere");
        EXPECT_EQ(windows::userCacheDirectory(fake.api), "C:\\Users\\" + kUnicodeName + "\\AppData\\Local");
        EXPECT_EQ(fake.frees, 1);
    }
    // Without the known folder: the environment's, when it is an absolute path.
    struct Case {
        const char* variable;
        const char* want;  // nullptr: no cache folder
    } cases[] = {
        {"D:\\Profiles\\Zo\xC3\xAB\\Local", "D:\\Profiles\\Zo\xC3\xAB\\Local"},
        {"\\\\server\\profiles\\local", "\\\\server\\profiles\\local"},
        {"Local", nullptr},    // relative to wherever we were started
        {"\\Local", nullptr},  // relative to the current drive
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        FakeFolders fake;
        ScopedSystemEnv env("LOCALAPPDATA", c.variable);
        auto cache = windows::userCacheDirectory(fake.api);
        EXPECT_EQ(fake.frees, 1) << "the failed call's memory goes back too";
        if (c.want != nullptr) {
            EXPECT_EQ(cache.value_or("(none)"), c.want);
        } else {
            ASSERT_FALSE(cache) << *cache;
            EXPECT_EQ(cache.error().message(), "neither the local application data folder nor %LOCALAPPDATA% is known");
        }
    }
}

TEST(WindowsFiles, DataIsTheRoamingApplicationDataFolder) {
    const std::wstring roaming = L"C:\\Users\\" + tdl::platform::wide(kUnicodeName) + L"\\AppData\\Roaming";
    {
        FakeFolders fake;
        fake.known = {{&FOLDERID_RoamingAppData, roaming}, {&FOLDERID_LocalAppData, L"C:\\local"}};
        EXPECT_EQ(windows::userDataDirectory(fake.api), "C:\\Users\\" + kUnicodeName + "\\AppData\\Roaming");
    }
    FakeFolders fake;
    ScopedSystemEnv env("APPDATA", "Roaming");  // relative: refused like the cache's
    auto data = windows::userDataDirectory(fake.api);
    ASSERT_FALSE(data) << *data;
    EXPECT_EQ(data.error().message(), "neither the roaming application data folder nor %APPDATA% is known");
}

TEST(WindowsFiles, ExecutableDirectoryOfAnyLength) {
    FakeFolders fake;
    const std::wstring longFolder = L"\\\\?\\C:\\" + std::wstring(300, L'a') + L"\\" + std::wstring(40000, L'b');
    fake.moduleName = longFolder + L"\\" + tdl::platform::wide(kUnicodeName) + L".exe";
    EXPECT_EQ(windows::executableDirectory(fake.api), tdl::platform::utf8(longFolder));
    EXPECT_GT(fake.moduleBufferSizes.back(), fake.moduleName.size());

    fake.moduleName = std::wstring(70000, L'c');  // longer than any path can be
    EXPECT_EQ(windows::executableDirectory(fake.api), "");

    // The real one: this test program's folder.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(executableDirectory(), tdl::platform::utf8(fs::path(self).parent_path().native()));
}

TEST(WindowsFiles, PathsAndVariablesAreUtf8) {
    UnicodeTempDir dir;
    // The folder the system sees has the name the application wrote.
    EXPECT_EQ(pathFromUtf8(dir.utf8), dir.path);
    EXPECT_EQ(utf8Path(dir.path), dir.utf8);
    EXPECT_TRUE(fs::is_directory(pathFromUtf8(dir.utf8)));

    ScopedSystemEnv env("TDL_TEST_VARIABLE", dir.utf8.c_str());
    EXPECT_EQ(environmentVariable("TDL_TEST_VARIABLE"), dir.utf8);
    const std::string huge(5000, 'x');  // past the first buffer
    ScopedSystemEnv big("TDL_TEST_VARIABLE", huge.c_str());
    EXPECT_EQ(environmentVariable("TDL_TEST_VARIABLE"), huge);
    ScopedSystemEnv unset("TDL_TEST_VARIABLE", nullptr);
    EXPECT_EQ(environmentVariable("TDL_TEST_VARIABLE"), "");
}

TEST(WindowsFiles, NormalPathsKeepTheirRoot) {
    struct Case {
        std::string path, want;
    } cases[] = {
        {"C:\\Program Files\\TESK/bin/../Resources/scanner/scanner.exe",
         "C:\\Program Files\\TESK\\Resources\\scanner\\scanner.exe"},
        {"C:\\a\\\\b\\.\\c", "C:\\a\\b\\c"},
        // A network share and a long-path name keep the two separators they start with.
        {"\\\\server\\share\\bin/../scanner/scanner.exe", "\\\\server\\share\\scanner\\scanner.exe"},
        {"\\\\?\\C:\\" + kUnicodeName + "\\scanner.exe", "\\\\?\\C:\\" + kUnicodeName + "\\scanner.exe"},
        {"D:\\" + kUnicodeName + "\\x\\..\\scanner.exe", "D:\\" + kUnicodeName + "\\scanner.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalPath(c.path), c.want) << c.path;
}

TEST(WindowsFiles, PrivateFoldersAndWholeFiles) {
    UnicodeTempDir root;
    const std::string nested = root.utf8 + "\\TESKDeviceLocator\\scanner\\" + kUnicodeName;
    ASSERT_TRUE(makePrivateDirectories(nested));
    ASSERT_TRUE(makePrivateDirectories(nested));  // already there
    const fs::path made = root.path / L"TESKDeviceLocator" / L"scanner" / tdl::platform::wide(kUnicodeName);
    EXPECT_TRUE(fs::is_directory(made));

    // Only this user and the system, and no entries inherited from the parent.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(made.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
              ERROR_SUCCESS);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, 2);
    std::vector<std::uint8_t> user = currentUserSid();
    int users = 0, systems = 0;  // in any order (wine puts the system first)
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        users += EqualSid(&ace->SidStart, user.data()) ? 1 : 0;
        systems += IsWellKnownSid(&ace->SidStart, WinLocalSystemSid) ? 1 : 0;
    }
    EXPECT_EQ(users, 1);
    EXPECT_EQ(systems, 1);
    LocalFree(descriptor);

    const std::string file = nested + "\\export.csv";
    ASSERT_TRUE(writeWholeFile(file, "a,b\r\n"));
    ASSERT_TRUE(writeWholeFile(file, std::string("x\0y", 3)));  // replaces, bytes as they are
    EXPECT_EQ(contents(made / L"export.csv"), std::string("x\0y", 3));

    // A file where a folder should be: the folder that could not be made is named.
    auto blocked = makePrivateDirectories(file + "\\inner");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message().rfind("mkdir " + file, 0), 0u) << blocked.error().message();
    EXPECT_FALSE(makePrivateDirectories(file)) << "a file is not a folder";
    auto unwritable = writeWholeFile(nested, "x");  // a folder
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().message().rfind("write " + nested + ": ", 0), 0u) << unwritable.error().message();
}

TEST(WindowsFiles, PendingFileAppearsWholeOrNotAtAll) {
    UnicodeTempDir dir;
    const std::string target = dir.utf8 + "\\scanner.exe";
    const fs::path targetPath = dir.path / L"scanner.exe";
    std::ofstream(targetPath, std::ios::binary) << "old";
    auto count = [&] { return std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()); };
    {
        auto pending = PendingFile::create(target);
        ASSERT_TRUE(pending) << pending.error().message();
        EXPECT_EQ(count(), 2);
        ASSERT_TRUE(pending->write("dropped"));
    }
    EXPECT_EQ(count(), 1) << "a file that was never moved is deleted";
    EXPECT_EQ(contents(targetPath), "old");

    auto pending = PendingFile::create(target);
    ASSERT_TRUE(pending);
    const std::string big(3 << 20, 'z');
    ASSERT_TRUE(pending->write(big));
    ASSERT_TRUE(pending->makeOwnerExecutable());
    ASSERT_TRUE(pending->close());
    ASSERT_TRUE(pending->close());  // closing twice is harmless
    ASSERT_TRUE(pending->replace(target));
    EXPECT_EQ(contents(targetPath), big);
    EXPECT_EQ(count(), 1);

    auto nowhere = PendingFile::create(dir.utf8 + "\\missing\\scanner.exe");
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().message().find("(error 3)"), std::string::npos) << nowhere.error().message();
}
