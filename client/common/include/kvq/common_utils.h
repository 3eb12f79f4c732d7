// The user's and the machine's folders and the product's folders below
// them, known to every client program through one object per process.
//
// On Linux: the per-user settings folder is XDG_CONFIG_HOME (when absolute),
// else $HOME/.config (HOME, else the user's home in the user database); the
// temporary folder TMPDIR, else the C library's; machine-wide product data
// lies below /var/lib; programs below the installation prefix.  Paths use
// "/" and keep their letter case.  A folder that cannot be found stays
// empty, and so does every path built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vk/fieldtype.h"

namespace kvq {

// Kinds of drive, in the order of the Windows drive-type codes.
enum TkvqDriveType {
    DRIVE_UNKNOWN,
    DRIVE_NO_ROOT_DIR,
    DRIVE_REMOVABLE,
    DRIVE_FIXED,
    DRIVE_REMOTE,
    DRIVE_CDROM,
    DRIVE_RAMDISK,
};

// Kinds of additional (index) fields, shared with the server.
using vk::eAddFieldType;
using enum vk::eAddFieldType;

// The kind of drive from a file-system magic number (statfs f_type).
TkvqDriveType DriveTypeOfMagic(int64_t magic);

// What TKvData asks of the system; the defaults ask the real one.
struct KvEnvironment {
    std::function<std::u16string(std::u16string_view)> getenv;     // empty: missing
    std::function<std::u16string()> userName;                      // effective user
    std::function<std::u16string()> homeOfUser;                    // user database
    std::function<std::u16string()> exeFile;                       // the running program
    std::function<bool(const std::u16string&, int64_t&)> fsMagic;  // statfs of a folder
    std::u16string installPrefix;
    std::u16string libcTempDir;
    static KvEnvironment System();
};

class TKvData {
public:
    TKvData() : TKvData(KvEnvironment::System()) {}
    explicit TKvData(const KvEnvironment& env);

    std::u16string EnvTemp, EnvTempPd, EnvTempUpdatePd;
    std::u16string EnvSystemRoot, EnvSystemRootPd;
    std::u16string EnvAppdata, EnvAppdataPd;
    std::u16string EnvAppdataImporter, EnvAppdataImporterPd;
    std::u16string EnvAppdataWorkplace, EnvAppdataWorkplacePd;
    std::u16string EnvUsername;
    std::u16string EnvProgramData;
    std::u16string EnvProgramFiles, EnvProgramFilesX86;
    std::u16string EnvProgramFilesPd, EnvProgramFilesX86Pd;
    std::u16string EnvProgramDataPd;
    std::u16string AppdataVelkorn, AppdataVelkornPd;
    std::u16string ProgramDataVelkorn, ProgramDataVelkornPd;
    std::u16string ProgramFilesVelkorn, ProgramFilesVelkornPd;
    std::u16string ProgramFilesVelkornClient, ProgramFilesVelkornClientPd;
    std::u16string ProgramFilesX86Velkorn, ProgramFilesX86VelkornPd;
    std::u16string ProgramFilesX86VelkornClient, ProgramFilesX86VelkornClientPd;
    std::u16string MyLoginIniName;
    std::u16string ExeFile, ExeDir;
    std::u16string GtDomain;
    std::u16string LogPath, LogName, LogUser, LogPre;
    std::u16string dummy;
    bool LogOn = false;
    bool DevDebug = false;
    bool SetDuplex = false;
    bool RunsLocal = false;
    TkvqDriveType DriveType = DRIVE_UNKNOWN;
};

// The one object of the process, made on first use.
TKvData& KvData();

// Read by the field editors; the library never sets it.
extern std::u16string SpecialEntryText;

}  // namespace kvq
