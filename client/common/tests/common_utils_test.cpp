/*
 * Checks how TKvData derives its folders, log name and drive type from a system description.
 * FakeSystem holds the raw facts, env() wraps them in the callbacks of a KvEnvironment, and the
 * TKvData constructor turns that into the fields the tests read. A test therefore changes the fake
 * first and builds TKvData afterwards. The last test leaves the fake aside and looks at the object
 * that KvData() hands out for the running process.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kvq/common_utils.h"

using namespace kvq;

namespace {

// A system as TKvData sees it, set up by each test.
struct FakeSystem {
    std::map<std::u16string, std::u16string> vars;
    std::u16string user = u"Erika";
    std::u16string passwdHome = u"/home/erika";
    std::u16string exe = u"/opt/Velkorn/bin/DataIntake";
    int64_t magic = 0xEF53;  // ext4
    bool statfsFails = false;

    // The callbacks capture this and read the members at call time, so the FakeSystem must outlive
    // the returned environment and whatever still calls it. installPrefix and libcTempDir are
    // plain values.
    KvEnvironment env() const {
        KvEnvironment e;
        // An unset variable and one set to empty text look the same to the caller.
        e.getenv = [this](std::u16string_view n) {
            auto it = vars.find(std::u16string(n));
            return it == vars.end() ? std::u16string() : it->second;
        };
        e.userName = [this] { return user; };
        e.homeOfUser = [this] { return passwdHome; };
        e.exeFile = [this] { return exe; };
        // The magic number is stored even when the call reports failure; the return value alone
        // tells whether it counts.
        e.fsMagic = [this](const std::u16string&, int64_t& m) {
            m = magic;
            return !statfsFails;
        };
        e.installPrefix = u"/opt/Velkorn";
        e.libcTempDir = u"/tmp";
        return e;
    }
};

}  // namespace

TEST(KvData, OrdinaryUser) {
    FakeSystem s;
    // HOME has no closing slash and TMPDIR has one, so both spellings of a folder are covered. The
    // Pd fields must end in exactly one slash either way: EnvTempPd adds none to /var/tmp/Erika/,
    // while EnvAppdataPd adds one to /home/Erika/.config.
    s.vars = {{u"HOME", u"/home/Erika"}, {u"TMPDIR", u"/var/tmp/Erika/"}};
    const TKvData d(s.env());
    EXPECT_EQ(d.EnvAppdata, u"/home/Erika/.config");
    EXPECT_EQ(d.EnvAppdataPd, u"/home/Erika/.config/");
    EXPECT_EQ(d.AppdataVelkorn, u"/home/Erika/.config/velkorn-archiv");
    EXPECT_EQ(d.AppdataVelkornPd, u"/home/Erika/.config/velkorn-archiv/");
    EXPECT_EQ(d.MyLoginIniName, u"/home/Erika/.config/velkorn-archiv/mylogin.ini");
    EXPECT_EQ(d.EnvAppdataImporterPd, u"/home/Erika/.config/velkorn-archiv/importer/");
    EXPECT_EQ(d.EnvAppdataWorkplace, u"/home/Erika/.config/velkorn-archiv/workplace");
    EXPECT_EQ(d.EnvTemp, u"/var/tmp/Erika/");
    EXPECT_EQ(d.EnvTempPd, u"/var/tmp/Erika/");
    EXPECT_EQ(d.EnvTempUpdatePd, u"/var/tmp/Erika/velkorn-Archiv-update-user/");
    EXPECT_EQ(d.LogPath, d.EnvTemp);
    EXPECT_EQ(d.EnvUsername, u"Erika");
    EXPECT_EQ(d.EnvProgramData, u"/var/lib");
    EXPECT_EQ(d.ProgramDataVelkornPd, u"/var/lib/velkorn-archiv/");
    // Both program folders, the x86 one included, hang below installPrefix.
    EXPECT_EQ(d.EnvProgramFiles, u"/opt/Velkorn");
    EXPECT_EQ(d.ProgramFilesVelkornClient, u"/opt/Velkorn/velkorn-archiv/client");
    EXPECT_EQ(d.ProgramFilesX86VelkornClientPd, u"/opt/Velkorn/velkorn-archiv/client/");
    EXPECT_EQ(d.EnvSystemRoot, u"");
    // An empty folder stays empty in its Pd form. A slash added here would turn "no folder" into
    // the root folder.
    EXPECT_EQ(d.EnvSystemRootPd, u"");
    EXPECT_EQ(d.ExeFile, u"/opt/Velkorn/bin/DataIntake");
    EXPECT_EQ(d.ExeDir, u"/opt/Velkorn/bin/");
    // The log name is the executable's file name with .log added, and ExeDir keeps the slash
    // before that name.
    EXPECT_EQ(d.LogName, u"DataIntake.log");
    EXPECT_EQ(d.DriveType, DRIVE_FIXED);
    EXPECT_TRUE(d.RunsLocal);
    EXPECT_FALSE(d.LogOn || d.DevDebug || d.SetDuplex);
    EXPECT_TRUE(d.GtDomain.empty() && d.LogUser.empty() && d.LogPre.empty());
}

// The settings folder is sought in a fixed order: an absolute XDG_CONFIG_HOME as it stands, then
// HOME with /.config, then the user database's home with /.config, and at last nothing. TMPDIR is
// missing from every row, so EnvTemp falls back to libcTempDir, which is /tmp.
TEST(KvData, SettingsFolderFallbacks) {
    const struct {
        const char* what;
        std::map<std::u16string, std::u16string> vars;
        std::u16string passwdHome;
        std::u16string appdata;
        std::u16string login;
        std::u16string temp;
    } cases[] = {
        {"XDG_CONFIG_HOME wins",
         {{u"XDG_CONFIG_HOME", u"/cfg"}, {u"HOME", u"/h"}},
         u"/p",
         u"/cfg",
         u"/cfg/velkorn-archiv/mylogin.ini",
         u"/tmp"},
        {"relative XDG_CONFIG_HOME is ignored",
         {{u"XDG_CONFIG_HOME", u"cfg"}, {u"HOME", u"/h/"}},
         u"/p",
         u"/h/.config",
         u"/h/.config/velkorn-archiv/mylogin.ini",
         u"/tmp"},
        {"no HOME: the user database",
         {},
         u"/home/erika",
         u"/home/erika/.config",
         u"/home/erika/.config/velkorn-archiv/mylogin.ini",
         u"/tmp"},
        // nothing may land below the root folder
        {"no home at all", {}, u"", u"", u"", u"/tmp"},
    };
    for (const auto& c : cases) {
        FakeSystem s;
        s.vars = c.vars;
        s.passwdHome = c.passwdHome;
        const TKvData d(s.env());
        EXPECT_EQ(d.EnvAppdata, c.appdata) << c.what;
        EXPECT_EQ(d.MyLoginIniName, c.login) << c.what;
        EXPECT_EQ(d.EnvTemp, c.temp) << c.what;
        // With no base folder the derived paths have to be empty too, with neither a slash nor a
        // subfolder name left over.
        if (c.appdata.empty()) {
            EXPECT_EQ(d.EnvAppdataPd, u"");
            EXPECT_EQ(d.AppdataVelkornPd, u"");
            EXPECT_EQ(d.EnvAppdataImporter, u"");
        }
    }
}

TEST(KvData, DriveTypeByFileSystemMagic) {
    const struct {
        // 64 bits keep 0xFF534D42 and 0xFE534D42 positive; in a signed 32-bit field they would
        // turn negative and no longer equal the constants.
        int64_t magic;
        bool fails;
        TkvqDriveType type;
    } cases[] = {
        {0xEF53, false, DRIVE_FIXED},        // ext4
        {0x58465342, false, DRIVE_FIXED},    // xfs
        {0x6969, false, DRIVE_REMOTE},       // NFS
        {0xFF534D42, false, DRIVE_REMOTE},   // CIFS
        {0xFE534D42, false, DRIVE_REMOTE},   // SMB2
        {0x01021994, false, DRIVE_RAMDISK},  // tmpfs
        {0x9660, false, DRIVE_CDROM},        // ISO 9660
        {0x15013346, false, DRIVE_CDROM},    // UDF
        {0, true, DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases) {
        FakeSystem s;
        s.magic = c.magic;
        s.statfsFails = c.fails;
        const TKvData d(s.env());
        EXPECT_EQ(d.DriveType, c.type) << std::hex << c.magic;
        // Local means a fixed drive and nothing else: tmpfs and optical media count as not local,
        // as does a failed lookup.
        EXPECT_EQ(d.RunsLocal, c.type == DRIVE_FIXED) << std::hex << c.magic;
    }
}

TEST(KvData, TheRealProcess) {
    TKvData& d = KvData();
    // Repeated calls must hand out the same object, since the function returns a reference that
    // callers share.
    EXPECT_EQ(&d, &KvData());
    // This and the log name below tie the test to the binary's name, so renaming the test program
    // means changing both.
    EXPECT_NE(d.ExeFile.find(u"kvq_common_tests"), std::u16string::npos);
    EXPECT_EQ(d.ExeDir.back(), u'/');
    EXPECT_EQ(d.LogName, u"kvq_common_tests.log");
    EXPECT_NE(d.DriveType, DRIVE_NO_ROOT_DIR);
}
