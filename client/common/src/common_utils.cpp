/*
 * Gathers the folders, user name and executable path the program works with, and classifies the
 * file system it runs from. KvEnvironment::System bundles the real system lookups as callables,
 * and the TKvData constructor turns such a bundle into plain strings. It sets the base folders
 * first, because the later fields are built from them. An unknown folder is an empty string, and
 * the helpers pass that emptiness on, so no path is ever built on a missing base. KvData hands out
 * one shared instance.
 */
#include "kvq/common_utils.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kvq/common_methods.h"
#include "kvq/text.h"
#include "passwd.h"

#ifndef KVQ_INSTALL_PREFIX
#define KVQ_INSTALL_PREFIX "/usr/local"
#endif

namespace kvq {

std::u16string SpecialEntryText;

namespace {

// The path with one trailing "/"; an unknown (empty) folder stays empty
// rather than becoming the root folder.
std::u16string pd(const std::u16string& path) {
    // The empty test has to come first, since back() on an empty string is undefined.
    if (path.empty() || path.back() == u'/') return path;
    return path + u'/';
}

// `base` + `rest`, or empty when the base folder is unknown.
std::u16string below(const std::u16string& base, std::u16string_view rest) {
    if (base.empty()) return {};
    return pd(base) + std::u16string(rest);
}

// The result is a string of its own because pw and buf end with this call. A missing entry, a null
// directory or a path that is not valid UTF-8 gives empty.
std::u16string own_home() {
    passwd pw;
    std::string buf;
    const passwd* me = detail::OwnPasswd(pw, buf);
    if (!me || !me->pw_dir) return {};
    return TryUtf8ToUtf16(me->pw_dir).value_or(std::u16string());
}

std::u16string own_exe() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path silently and writes no terminator, so a result that fills the
    // buffer may be incomplete and counts as unknown.
    if (n <= 0 || size_t(n) >= buf.size()) return {};
    buf.resize(size_t(n));
    return TryUtf8ToUtf16(buf).value_or(std::u16string());
}

// Writes magic only on success; an empty folder fails without a system call.
bool statfs_magic(const std::u16string& folder, int64_t& magic) {
    struct statfs st;
    if (folder.empty() || statfs(Utf16ToUtf8(folder).c_str(), &st) != 0) return false;
    magic = int64_t(st.f_type);
    return true;
}

}  // namespace

// The cast keeps the low 32 bits, so a magic that arrives sign-extended still matches: -11317950
// becomes 0xFF534D42. An unlisted magic counts as a fixed drive.
TkvqDriveType DriveTypeOfMagic(int64_t magic) {
    switch (uint32_t(magic)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x47504653:  // GPFS
        case 0x0BD00BD0:  // Lustre
            return DRIVE_REMOTE;
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
            return DRIVE_RAMDISK;
        case 0x9660:      // ISO 9660
        case 0x15013346:  // UDF
            return DRIVE_CDROM;
        default: return DRIVE_FIXED;
    }
}

KvEnvironment KvEnvironment::System() {
    KvEnvironment e;
    e.getenv = [](std::u16string_view name) { return GetEnvVar(name); };
    e.userName = [] { return GetWindowsUserName(); };
    e.homeOfUser = own_home;
    e.exeFile = own_exe;
    e.fsMagic = statfs_magic;
    e.installPrefix = Utf8ToUtf16(KVQ_INSTALL_PREFIX);
    e.libcTempDir = Utf8ToUtf16(P_tmpdir);
    return e;
}

// getenv is called without a test and must be set, while the other callables may be left unset.
TKvData::TKvData(const KvEnvironment& env) {
    // Settings folder of the user (the Windows roaming application data).
    std::u16string config = env.getenv(u"XDG_CONFIG_HOME");
    // Only an absolute path is accepted here. A relative or missing one falls back to ".config" in
    // the home folder, so HOME=/home/a gives /home/a/.config.
    if (config.empty() || config[0] != u'/') {
        std::u16string home = env.getenv(u"HOME");
        if (home.empty() && env.homeOfUser) home = env.homeOfUser();
        config = home.empty() ? std::u16string() : pd(home) + u".config";
    }
    EnvAppdata = config;
    EnvTemp = env.getenv(u"TMPDIR");
    if (EnvTemp.empty()) EnvTemp = env.libcTempDir;
    EnvUsername = env.userName ? env.userName() : std::u16string();
    EnvProgramData = u"/var/lib";
    EnvProgramFiles = env.installPrefix;
    EnvProgramFilesX86 = env.installPrefix;

    // The Pd fields are copies with a trailing slash, taken at this point, so each base must have
    // its final value before its copy is made.
    EnvTempPd = pd(EnvTemp);
    EnvSystemRootPd = pd(EnvSystemRoot);
    EnvAppdataPd = pd(EnvAppdata);
    EnvProgramDataPd = pd(EnvProgramData);
    EnvTempUpdatePd = pd(below(EnvTemp, u"velkorn-Archiv-update-user"));
    EnvProgramFilesPd = pd(EnvProgramFiles);
    EnvProgramFilesX86Pd = pd(EnvProgramFilesX86);

    EnvAppdataImporter = below(EnvAppdata, u"velkorn-archiv/importer");
    EnvAppdataImporterPd = pd(EnvAppdataImporter);
    EnvAppdataWorkplace = below(EnvAppdata, u"velkorn-archiv/workplace");
    EnvAppdataWorkplacePd = pd(EnvAppdataWorkplace);

    ProgramFilesVelkorn = below(EnvProgramFiles, u"velkorn-archiv");
    ProgramFilesVelkornPd = pd(ProgramFilesVelkorn);
    ProgramFilesVelkornClient = below(ProgramFilesVelkorn, u"client");
    ProgramFilesVelkornClientPd = pd(ProgramFilesVelkornClient);
    ProgramFilesX86Velkorn = below(EnvProgramFilesX86, u"velkorn-archiv");
    ProgramFilesX86VelkornPd = pd(ProgramFilesX86Velkorn);
    ProgramFilesX86VelkornClient = below(ProgramFilesX86Velkorn, u"client");
    ProgramFilesX86VelkornClientPd = pd(ProgramFilesX86VelkornClient);

    AppdataVelkorn = below(EnvAppdata, u"velkorn-archiv");
    AppdataVelkornPd = pd(AppdataVelkorn);
    ProgramDataVelkorn = below(EnvProgramData, u"velkorn-archiv");
    ProgramDataVelkornPd = pd(ProgramDataVelkorn);
    MyLoginIniName = below(AppdataVelkorn, u"mylogin.ini");

    ExeFile = env.exeFile ? env.exeFile() : std::u16string();
    const size_t slash = ExeFile.rfind(u'/');
    // The slash stays in ExeDir: /opt/x/kvq.bin gives the folder /opt/x/ and the log name kvq.log.
    ExeDir = slash == std::u16string::npos ? std::u16string() : ExeFile.substr(0, slash + 1);
    LogPath = EnvTemp;
    std::u16string name = slash == std::u16string::npos ? ExeFile : ExeFile.substr(slash + 1);
    const size_t dot = name.rfind(u'.');
    // A dot in first place is part of the name, not an extension, so ".tool" becomes ".tool.log".
    if (dot != std::u16string::npos && dot > 0) name.resize(dot);
    LogName = name.empty() ? std::u16string() : name + u".log";

    int64_t magic = 0;
    if (ExeDir.empty() || !env.fsMagic || !env.fsMagic(ExeDir, magic))
        DriveType = DRIVE_NO_ROOT_DIR;
    else
        DriveType = DriveTypeOfMagic(magic);
    // RAM disks, optical media and an unknown drive count as not local, just as network drives do.
    RunsLocal = DriveType == DRIVE_FIXED;
}

// Built on the first call, with thread-safe initialisation; changes to the environment after that
// are not picked up.
TKvData& KvData() {
    static TKvData data;
    return data;
}

}  // namespace kvq
