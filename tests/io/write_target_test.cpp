// What the writer does at the target and beside it: the partial file it
// creates, the permissions and ACL the written file ends with, and the
// targets it refuses.
#include "io/write.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "write_support.hpp"

namespace quorel::io {
namespace {

using testing::in_child;
using testing::names_in;
using testing::noise;
using testing::raw_strips;
using testing::ScratchDir;
using testing::UmaskScope;
using Bytes = std::vector<std::uint8_t>;

::mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ::mode_t{0};
}

// ACLs are written here as setfacl takes them ("u::rw,u:65534:r,g::-,m::r,o::-")
// and set and read as the attributes that hold them: version 2, then per
// entry a 16-bit tag, 16-bit permissions and a 32-bit id, little-endian, in
// the order the system keeps them (by tag, then id).
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr std::uint32_t kNoId = 0xffffffff;

// A folder's default ACL under which user nobody may read new files.
constexpr const char* kNobodyReads = "u::rw,u:65534:r,g::r,m::r,o::-";
// A file's own ACL: nobody may read it, its group may not.
constexpr const char* kOwnAcl = "u::rw,u:65534:r,g::-,m::r,o::-";

std::vector<char> acl_bytes(std::string_view text) {
    struct AclEntry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    std::vector<AclEntry> entries;
    for (const auto part : text | std::views::split(',')) {
        const std::string_view e(part.begin(), part.end());
        const std::size_t first = e.find(':');
        const std::size_t second = e.find(':', first + 1);
        const std::string id(e.substr(first + 1, second - first - 1));
        std::uint16_t perm = 0;
        for (const char p : e.substr(second + 1)) {
            perm |= p == 'r' ? 4 : p == 'w' ? 2 : p == 'x' ? 1 : 0;
        }
        const bool named = !id.empty();
        const std::uint16_t tag = e[0] == 'u'   ? (named ? 0x02 : 0x01)
                                  : e[0] == 'g' ? (named ? 0x08 : 0x04)
                                  : e[0] == 'm' ? 0x10
                                                : 0x20;
        entries.push_back({tag, perm, named ? static_cast<std::uint32_t>(std::stoul(id)) : kNoId});
    }
    std::ranges::sort(entries, {}, [](const AclEntry& a) { return std::pair{a.tag, a.id}; });
    std::vector<char> out;
    const auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

std::string acl_text(const std::vector<char>& bytes) {
    const auto number = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        }
        return v;
    };
    std::string out;
    for (std::size_t at = 4; at + 8 <= bytes.size(); at += 8) {
        const std::uint32_t tag = number(at, 2);
        const std::uint32_t perm = number(at + 2, 2);
        const char kind = tag <= 0x02 ? 'u' : tag <= 0x08 ? 'g' : tag == 0x10 ? 'm' : 'o';
        std::string perms;
        for (const auto& [bit, letter] : {std::pair{4u, 'r'}, std::pair{2u, 'w'}, std::pair{1u, 'x'}}) {
            if ((perm & bit) != 0) {
                perms += letter;
            }
        }
        const bool named = tag == 0x02 || tag == 0x08;
        out += fmt::format("{}{}:{}:{}", out.empty() ? "" : ",", kind, named ? std::to_string(number(at + 4, 4)) : "",
                           perms.empty() ? "-" : perms);
    }
    return out;
}

// A file's ACL as text; empty when it has none.
std::string acl_of(const std::string& path) {
    std::vector<char> bytes(65536);
    const ssize_t n = ::lgetxattr(path.c_str(), kAccessAcl, bytes.data(), bytes.size());
    if (n < 0) {
        return "";
    }
    bytes.resize(static_cast<std::size_t>(n));
    return acl_text(bytes);
}

// Sets the ACL `name` (a file's own or a folder's default) from its text; an
// empty text takes it off, where the file system keeps any. False, with
// errno, where that fails.
bool set_acl(const std::string& path, const char* name, std::string_view text) {
    if (text.empty()) {
        return ::removexattr(path.c_str(), name) == 0 || errno == ENODATA || errno == ENOTSUP;
    }
    const std::vector<char> bytes = acl_bytes(text);
    return ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

// Why ACLs cannot be tested here; empty when they can.
std::string no_acls_here() {
    ScratchDir dir;
    if (set_acl(dir.path(), kDefaultAcl, kNobodyReads)) {
        return "";
    }
    return fmt::format("the file system of {} keeps no ACLs ({})", dir.path().parent_path().string(),
                       std::strerror(errno));
}

// The mode and ACL of a file made new in `folder` by another program, as
// touch makes it.
std::pair<::mode_t, std::string> made_new_in(const ScratchDir& folder) {
    const std::string path = folder.file("touched");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ::close(fd);
    std::pair made{mode_of(path), acl_of(path)};
    ::unlink(path.c_str());
    return made;
}

// A system call that fails with `error` instead of running; with `flags`,
// only where its argument `arg` has all of those bits.
struct FailingCall {
    long number;
    int error;
    unsigned arg = 0;
    std::uint32_t flags = 0;
};

// Makes `calls` fail from now on in the calling thread and the processes it
// forks: meant for a forked child, which has no other thread. False where the
// system filters no calls.
bool fail_calls(std::initializer_list<FailingCall> calls) {
    static_assert(std::endian::native == std::endian::little, "an argument's low half comes first");
    const sock_filter load_number = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    std::vector<sock_filter> program{load_number};
    for (const FailingCall& c : calls) {
        const sock_filter fail = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (c.error & SECCOMP_RET_DATA));
        const auto number = static_cast<std::uint32_t>(c.number);
        if (c.flags == 0) {
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
            program.push_back(fail);
            continue;
        }
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                   static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * c.arg)));
        program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, c.flags));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.flags, 0, 1));
        program.push_back(fail);
        program.push_back(load_number);
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The calls that would make an unnamed file, which the writer asks a folder
// with: as on a system or file system without them.
const FailingCall kNoUnnamedFiles{SYS_openat, EOPNOTSUPP, 2, O_TMPFILE & ~O_DIRECTORY};

// The working folder for one scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() {
        std::error_code ignored;
        std::filesystem::current_path(before_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path before_;
};

// The partial file's names in the order the writer tries them:
// ".quorel-partial-AAAAAA" first, then ".quorel-partial-BBBBBB", and so on.
NameDraw names_in_order() {
    return [drawn = std::make_shared<std::uint32_t>(0)](std::uint32_t n) { return (*drawn)++ / 6 % n; };
}

// A link planted where the writer creates its partial file is neither written
// through nor reused: the writer passes over that name, and the file the link
// leads to keeps its bytes and its mode.
TEST(WriteRgb16, PartialFileIsNewAndNeverGoesThroughALink) {
    struct Case {
        const char* name;
        bool symbolic;
    };
    for (const Case& c : {Case{"symbolic link", true}, Case{"hard link", false}}) {
        ScratchDir dir;
        const std::string victim = dir.file("victim");
        testing::write_bytes(victim, {'k', 'e', 'e', 'p'});
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string path = dir.file("target.tif");
        const std::string planted = dir.file(".quorel-partial-AAAAAA");
        if (c.symbolic) {
            std::filesystem::create_symlink(victim, planted);
        } else {
            std::filesystem::create_hard_link(victim, planted);
        }
        const core::RgbImage16 image = noise(7, 5);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults(), names_in_order());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
        EXPECT_EQ(testing::read_bytes(victim), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
        EXPECT_EQ(mode_of(victim), 0600) << c.name;
        EXPECT_TRUE(*read_rgb16(path) == image) << c.name;
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"victim", "target.tif", ".quorel-partial-AAAAAA"}))
            << c.name;
    }
}

// A new target gets what another program's new file gets in its folder, as
// touch makes it: 0666 less the umask, or what the folder's default ACL gives,
// which the umask then leaves alone; also for a target named in the working
// folder. Neither private like a mkstemp file nor wider than the folder gives.
TEST(WriteRgb16, ANewTargetGetsWhatANewFileGetsInItsFolder) {
    struct Case {
        const char* folder_acl;  // the folder's default ACL; empty: none
        ::mode_t mask;
        bool relative;  // the target named in the working folder
        ::mode_t mode;
        const char* acl;  // the new file's own; empty: none
    };
    const Case cases[] = {
        {"", 022, false, 0644, ""},
        {"", 002, false, 0664, ""},
        {"", 077, false, 0600, ""},
        {"u::rw,g::-,o::-", 022, false, 0600, ""},
        {kNobodyReads, 022, false, 0640, kNobodyReads},
        {kNobodyReads, 077, false, 0640, kNobodyReads},
        {kNobodyReads, 022, true, 0640, kNobodyReads},
    };
    const std::string no_acls = no_acls_here();
    for (const Case& c : cases) {
        const std::string row = fmt::format("default ACL \"{}\", umask {:03o}{}", c.folder_acl, c.mask,
                                            c.relative ? ", relative target" : "");
        if (*c.folder_acl != '\0' && !no_acls.empty()) {
            continue;
        }
        ScratchDir dir;
        ASSERT_TRUE(set_acl(dir.path(), kDefaultAcl, c.folder_acl)) << row;
        const std::string path = dir.file("target.tif");
        const UmaskScope masked(c.mask);
        std::expected<void, IoError> result;
        {
            std::optional<WorkingFolder> in_folder;
            if (c.relative) {
                in_folder.emplace(dir.path());
            }
            result = write_rgb16(c.relative ? "target.tif" : path, noise(7, 5), std::nullopt,
                                 WriteOptions::defaults());
        }
        ASSERT_TRUE(result.has_value()) << row << ": " << result.error().message();
        EXPECT_EQ(mode_of(path), c.mode) << row;
        EXPECT_EQ(acl_of(path), c.acl) << row;
        EXPECT_EQ(made_new_in(dir), std::pair(mode_of(path), acl_of(path))) << row;
    }
    if (!no_acls.empty()) {
        GTEST_SKIP() << no_acls;
    }
}

// Where the folder cannot be asked (a system or file system without unnamed
// files), a new target gets 0666 less the umask, what a new file gets in a
// folder without a default ACL. It stays private rather than open to a guess
// in a folder with one, which may grant less, and where the umask cannot be
// read without racing other threads (no /proc).
TEST(WriteRgb16, WithoutUnnamedFilesANewTargetFollowsTheUmaskOrStaysPrivate) {
    struct Case {
        const char* name;
        const char* folder_acl;  // the folder's default ACL; empty: none
        bool hide_proc;
        ::mode_t mode;
    };
    const Case cases[] = {
        {"umask 022", "", false, 0644},
        {"umask unreadable", "", true, 0600},
        {"folder with a default ACL", kNobodyReads, false, 0600},
    };
    std::string skipped;
    const std::string no_acls = no_acls_here();
    for (const Case& c : cases) {
        if (c.hide_proc && ::geteuid() != 0) {
            skipped += fmt::format("{}: hiding /proc from one process needs root; ", c.name);
            continue;
        }
        if (*c.folder_acl != '\0' && !no_acls.empty()) {
            skipped += fmt::format("{}: {}; ", c.name, no_acls);
            continue;
        }
        ScratchDir dir;
        ASSERT_TRUE(set_acl(dir.path(), kDefaultAcl, c.folder_acl)) << c.name;
        const std::string path = dir.file("target.tif");
        const core::RgbImage16 image = noise(7, 5);
        const int status = in_child([&] {
            if (c.hide_proc && (::unshare(CLONE_NEWNS) != 0 ||
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                return 1;
            }
            ::umask(022);
            if (!fail_calls({kNoUnnamedFiles})) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 0 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
        EXPECT_EQ(mode_of(path), c.mode) << c.name;
        EXPECT_EQ(acl_of(path), "") << c.name;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// Another user watching the folder may open the partial file the moment it
// appears and read it through that descriptor later: until the file is whole
// it has no group or other bits, whatever mode it ends with. A run killed
// mid-write by the file-size limit leaves it behind as it was then.
TEST(WriteRgb16, APartialFileStaysPrivateUntilItIsWhole) {
    struct Case {
        const char* name;
        std::optional<::mode_t> target;  // the old target's mode, if there is one
    };
    // No umask, so that whatever mode the file is created with shows.
    const UmaskScope masked(0);
    for (const Case& c : {Case{"new target", std::nullopt}, Case{"readable target", 0644}}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        if (c.target) {
            testing::write_bytes(path, {'o', 'l', 'd'});
            std::filesystem::permissions(path, static_cast<std::filesystem::perms>(*c.target));
        }
        const core::RgbImage16 image = noise(600, 400);
        const int status = in_child([&] {
            const ::rlimit limit{65536, RLIM_INFINITY};
            ::signal(SIGXFSZ, SIG_DFL);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 2 : 3;
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << c.name << ": status " << status;
        std::optional<::mode_t> partial;
        for (const std::string& name : names_in(dir.path())) {
            struct stat st {};
            if (name.starts_with(".quorel-partial-") && ::stat(dir.file(name).c_str(), &st) == 0) {
                partial = st.st_mode & 07777;
            }
        }
        ASSERT_TRUE(partial.has_value()) << c.name;
        EXPECT_EQ(*partial, 0600) << c.name;
    }
}

// Replacing a file keeps its permissions, so a private file stays private,
// but never set-ID or sticky bits; a symbolic link is replaced by the file
// itself, as a new file, and the file it led to keeps its bytes and its
// permissions.
TEST(WriteRgb16, AReplacedTargetKeepsItsPermissionsButNoSetIdBits) {
    namespace fs = std::filesystem;
    const ::mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        ::mode_t mode;  // of the old target
        bool link;      // the target is a symbolic link to a file of that mode
        ::mode_t expected;
    };
    const Case cases[] = {
        {"private", 0600, false, 0600},
        {"group and others apart", 0751, false, 0751},
        {"read-only", 0444, false, 0444},
        {"set-user-ID and set-group-ID", 06755, false, 0755},
        {"sticky", 01644, false, 0644},
        {"symbolic link", 0600, true, 0666 & ~mask},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        const std::string linked = dir.file("linked");
        const std::string old_file = c.link ? linked : path;
        testing::write_bytes(old_file, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(old_file.c_str(), c.mode), 0) << c.name;
        if (c.link) {
            fs::create_symlink(linked, path);
        }
        const core::RgbImage16 image = noise(7, 5);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();

        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0) << c.name;
        EXPECT_TRUE(S_ISREG(written.st_mode)) << c.name;
        EXPECT_EQ(written.st_mode & 07777, c.expected) << c.name;
        EXPECT_TRUE(*read_rgb16(path) == image) << c.name;
        if (c.link) {
            EXPECT_EQ(testing::read_bytes(linked), (Bytes{'o', 'l', 'd'})) << c.name;
            EXPECT_EQ(static_cast<::mode_t>(fs::status(linked).permissions()), c.mode) << c.name;
        }
    }
}

// Gives the old target at `path` its mode and then its own ACL, or none.
::testing::AssertionResult give_old_target(const std::string& path, ::mode_t mode, const char* acl) {
    testing::write_bytes(path, {'o', 'l', 'd'});
    if (::chmod(path.c_str(), mode) != 0 || !set_acl(path, kAccessAcl, acl)) {
        return ::testing::AssertionFailure() << "cannot give " << path << " its permissions: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// Replacing a file keeps exactly its ACL, or its having none, and takes on
// none of the entries that the folder's default ACL gives new files: no one
// who could not read the old file can read the new one. Where the process may
// not set the old ACL, nor take off the entries that the folder's default ACL
// gave the new file, the file loses its group bits, which with an ACL are its
// mask: it ends narrower than the old file, never wider. A file system that
// keeps no ACLs has none to take off.
TEST(WriteRgb16, AReplacedTargetKeepsExactlyItsAclOrEndsNarrower) {
    if (const std::string no_acls = no_acls_here(); !no_acls.empty()) {
        GTEST_SKIP() << no_acls;
    }
    struct Case {
        const char* name;
        const char* folder_acl;  // the folder's default ACL; empty: none
        ::mode_t old_mode;       // before its ACL is set
        const char* old_acl;     // empty: none
        int error;               // of every call that sets or takes off an ACL; 0: none fails
        ::mode_t mode;
        const char* acl;
    };
    const Case cases[] = {
        {"no ACL, folder granting nobody", kNobodyReads, 0640, "", 0, 0640, ""},
        {"own ACL", "", 0600, kOwnAcl, 0, 0640, kOwnAcl},
        {"own ACL, folder granting another user", "u::rw,u:4321:rw,g::r,m::rw,o::-", 0600, kOwnAcl, 0, 0640, kOwnAcl},
        {"own ACL that cannot be set", "", 0600, kOwnAcl, EPERM, 0600, ""},
        {"folder's entries that cannot be taken off", kNobodyReads, 0640, "", EPERM, 0600,
         "u::rw,u:65534:r,g::r,m::-,o::-"},
        {"file system keeping no ACLs", "", 0640, "", ENOTSUP, 0640, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(set_acl(dir.path(), kDefaultAcl, c.folder_acl)) << c.name;
        const std::string path = dir.file("target.tif");
        ASSERT_TRUE(give_old_target(path, c.old_mode, c.old_acl)) << c.name;
        const core::RgbImage16 image = noise(7, 5);
        const int status = in_child([&] {
            if (c.error != 0 && !fail_calls({{SYS_fsetxattr, c.error}, {SYS_fremovexattr, c.error}})) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 0 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
        EXPECT_EQ(mode_of(path), c.mode) << c.name;
        EXPECT_EQ(acl_of(path), c.acl) << c.name;
        EXPECT_TRUE(*read_rgb16(path) == image) << c.name;
    }
}

// An old target whose ACL cannot be read is not replaced on a guess: the
// write fails and the target is left as it was. A file system that keeps no
// ACLs has none to read.
TEST(WriteRgb16, AnOldAclThatCannotBeReadFailsTheWrite) {
    struct Case {
        int error;  // of reading the old target's ACL
        const char* message;  // empty: written
    };
    for (const Case& c : {Case{EIO, "Input/output error"}, Case{ENOTSUP, ""}}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        testing::write_bytes(path, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const core::RgbImage16 image = noise(7, 5);
        const int status = in_child([&] {
            if (!fail_calls({{SYS_lgetxattr, c.error}})) {
                return 1;
            }
            const auto result = write_rgb16(path, image, std::nullopt, raw_strips());
            return result ? 0 : result.error().message() == c.message ? 3 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status)) << c.message << ": status " << status;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"}) << c.message;
        EXPECT_EQ(mode_of(path), 0640) << c.message;
        if (*c.message != '\0') {
            EXPECT_EQ(WEXITSTATUS(status), 3) << c.message;
            EXPECT_EQ(testing::read_bytes(path), (Bytes{'o', 'l', 'd'})) << c.message;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << strerror(c.error);
            EXPECT_TRUE(*read_rgb16(path) == image) << strerror(c.error);
        }
    }
}


// Replacing a file keeps its group where the process may give it; a symbolic
// link is replaced as a new file, with the process's group.
TEST(WriteRgb16, AReplacedTargetKeepsItsGroup) {
    // A group other than the process's own that it may give its files.
    std::optional<::gid_t> other_group;
    if (::geteuid() == 0) {
        other_group = ::getegid() + 4321;
    } else {
        std::vector<::gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        for (::gid_t g : groups) {
            if (g != ::getegid()) {
                other_group = g;
            }
        }
    }
    if (!other_group) {
        GTEST_SKIP() << "keeping a group needs a second group to give the old target, and this "
                        "user, not root, has only its own";
    }
    for (const bool link : {false, true}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        const std::string old_file = link ? dir.file("linked") : path;
        testing::write_bytes(old_file, {'o', 'l', 'd'});
        ASSERT_EQ(::chown(old_file.c_str(), static_cast<::uid_t>(-1), *other_group), 0);
        if (link) {
            std::filesystem::create_symlink(old_file, path);
        }
        ASSERT_TRUE(write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults()));
        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_gid, link ? ::getegid() : *other_group) << (link ? "link" : "file");
    }
}

// A user replacing a file of a group it is not in cannot give the new file
// that group; what the group was granted, by the group bits or by the ACL's
// entry for the owning group, must not pass to the user's own group.
TEST(WriteRgb16, AGroupThatCannotBeKeptTakesItsBitsAlong) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a user outside the target's group needs root";
    }
    constexpr ::uid_t kNobody = 65534;
    struct Case {
        ::mode_t mode;    // of the old target, before its ACL is set
        const char* acl;  // of the old target; empty: none
        ::mode_t expected;
        const char* expected_acl;
    };
    const Case cases[] = {
        {0640, "", 0600, ""},
        {0664, "", 0604, ""},
        {0600, "u::rw,u:4321:r,g::r,m::r,o::-", 0640, "u::rw,u:4321:r,g::-,m::r,o::-"},
    };
    const std::string no_acls = no_acls_here();
    for (const Case& c : cases) {
        if (*c.acl != '\0' && !no_acls.empty()) {
            continue;
        }
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.file("target.tif");
        ASSERT_TRUE(give_old_target(path, c.mode, c.acl)) << c.acl;
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        const core::RgbImage16 image = noise(7, 5);
        const int status = in_child([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 0 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::oct << c.mode << " " << c.acl << ": status " << status;
        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_gid, kNobody) << std::oct << c.mode << " " << c.acl;
        EXPECT_EQ(written.st_mode & 07777, c.expected) << std::oct << c.mode << " " << c.acl;
        EXPECT_EQ(acl_of(path), c.expected_acl) << std::oct << c.mode << " " << c.acl;
    }
    if (!no_acls.empty()) {
        GTEST_SKIP() << no_acls;
    }
}

// The names of the files made in a folder since `watch` (an inotify
// descriptor, not blocking) began to watch it.
std::set<std::string> names_made(int watch) {
    std::set<std::string> made;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (const char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) {
                made.insert(event->name);
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    return made;
}

// A target that is neither a regular file nor a symbolic link is refused,
// with a reason, before any file is made beside it, and left as it was: as
// root, an export to /dev/null would otherwise replace the system's own. A symbolic link to one is replaced
// like any link, and the file it led to left alone.
TEST(WriteRgb16, ATargetThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;
        int (*make)(const char* path);
        const char* message;  // empty: the link is replaced
    };
    const Case cases[] = {
        {"named pipe", [](const char* p) { return ::mkfifo(p, 0666); },
         "the target is a named pipe, not a regular file, and is left as it is"},
        {"device", [](const char* p) { return ::mknod(p, S_IFCHR | 0666, ::makedev(1, 3)); },
         "the target is a device, not a regular file, and is left as it is"},
        {"folder", [](const char* p) { return ::mkdir(p, 0777); },
         "the target is a folder, not a regular file, and is left as it is"},
        {"socket",
         [](const char* p) {
             ::sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, p, sizeof address.sun_path - 1);
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const int bound = ::bind(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address);
             ::close(s);
             return bound;
         },
         "the target is a socket, not a regular file, and is left as it is"},
        {"link to a named pipe",
         [](const char* p) {
             const std::string pipe = std::filesystem::path(p).parent_path() / "pipe";
             return ::mkfifo(pipe.c_str(), 0666) == 0 ? ::symlink(pipe.c_str(), p) : -1;
         },
         ""},
    };
    std::string skipped;
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("t.tif");
        if (c.make(path.c_str()) != 0) {
            skipped += fmt::format("{}{}: cannot make one here ({})", skipped.empty() ? "" : "; ", c.name,
                                   std::strerror(errno));
            continue;
        }
        struct stat old {};
        ASSERT_EQ(::lstat(path.c_str(), &old), 0) << c.name;
        const std::set<std::string> names = names_in(dir.path());
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0) << std::strerror(errno);
        ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0) << std::strerror(errno);
        const auto result = write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults());
        const std::set<std::string> made = names_made(watch);
        ::close(watch);
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0) << c.name;
        EXPECT_EQ(names_in(dir.path()), names) << c.name;
        if (*c.message == '\0') {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
            EXPECT_TRUE(S_ISREG(now.st_mode)) << c.name;
            EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe"))) << c.name;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(made, std::set<std::string>{}) << c.name << ": refused only once written";
        EXPECT_EQ(result.error().kind(), IoErrorKind::Io) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(now.st_mode, old.st_mode) << c.name;
        EXPECT_EQ(now.st_ino, old.st_ino) << c.name;
        EXPECT_EQ(now.st_rdev, old.st_rdev) << c.name;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}
// A target that becomes a special file while the image is written (here just
// before the partial file is made) is still refused, before the rename.
TEST(WriteRgb16, ATargetThatBecomesAPipeMeanwhileIsRefusedBeforeTheRename) {
    ScratchDir dir;
    const std::string path = dir.file("t.tif");
    bool made = false;
    const NameDraw draw = [&](std::uint32_t n) {
        made = made || ::mkfifo(path.c_str(), 0666) == 0;
        return arc4random_uniform(n);
    };
    const auto result = write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults(), draw);
    ASSERT_TRUE(made) << std::strerror(errno);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the target is a named pipe, not a regular file, and is left as it is");
    EXPECT_TRUE(std::filesystem::is_fifo(path));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t.tif"});
}

}  // namespace
}  // namespace quorel::io
