/*
 * Checks that IniFile reads values leniently and changes only what it has to when writing. Reading
 * and editing run on text in memory through FromText and Bytes, which lets the tests compare exact
 * bytes, line ends and code page included. The last test takes the path through the disk: load by
 * path, WriteString, then Save, which must leave the file's permissions alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvq/ini_file.h"
#include "kvq/text.h"

using namespace kvq;
namespace fs = std::filesystem;

TEST(IniFile, Reading) {
    // The spaces around Count and its value, the quotes around the profile name and the letter
    // case of section and key names must all vanish on reading. Both $ and 0x mark hexadecimal:
    // $C04D is 49229 and 0x4042 is 16450.
    const IniFile f = IniFile::FromText(
        "; comment\r\n[SeekDeskOptions]\r\n Count = 3 \r\nStoreID0=abc\r\nHotKey1=$C04D\r\n"
        "HotKey2=0x4042\r\nConn=\"Mein Profil\"\r\nScreenShot0=2\r\nneg=-5\r\n[Other]\r\nCount=9");
    EXPECT_TRUE(f.SectionExists(u"seekdeskoptions"));
    EXPECT_FALSE(f.SectionExists(u"Missing"));
    const struct {
        std::u16string key;
        int32_t def, want;
    } ints[] = {
        {u"COUNT", 0, 3},   {u"StoreID0", -1, -1}, {u"HotKey1", 0, 49229},
        {u"HotKey2", 0, 16450}, {u"neg", 0, -5},   {u"missing", 7, 7},
    };
    for (const auto& c : ints)
        EXPECT_EQ(f.ReadInteger(u"SeekDeskOptions", c.key, c.def), c.want) << Utf16ToUtf8(c.key);
    EXPECT_EQ(f.ReadString(u"SeekDeskOptions", u"conn", u""), u"Mein Profil");
    EXPECT_TRUE(f.ReadBool(u"SeekDeskOptions", u"ScreenShot0", false));
    EXPECT_FALSE(f.ReadBool(u"SeekDeskOptions", u"DocLink0", false));
    EXPECT_EQ(f.ReadInteger(u"Other", u"Count", 0), 9);
    // A number must fill the whole text, so "12abc" is not read as 12. Hexadecimal with all 32
    // bits set wraps to -1, while a decimal beyond the range gives no value.
    EXPECT_EQ(IniFile::ParseInteger(u"12abc"), std::nullopt);
    EXPECT_EQ(IniFile::ParseInteger(u"$FFFFFFFF"), -1);
    EXPECT_EQ(IniFile::ParseInteger(u"99999999999"), std::nullopt);
    // code page 1252 when the bytes are no UTF-8
    EXPECT_EQ(IniFile::FromText("[A]\nName=M\xfcller").ReadString(u"A", u"Name", u""),
              u"M\u00fcller");
}

// A replaced line takes the caller's spelling of the key and loses the blanks around the equals
// sign, but keeps its own line end, here a bare LF. A key added after an unterminated last line
// leaves the file unterminated, while a new section ends its line. In a code page 1252 file a
// character outside that page becomes "?".
TEST(IniFile, WritingKeepsEveryOtherLine) {
    const struct {
        const char* what;
        std::string before;
        std::u16string section, key, value;
        std::string after;
    } cases[] = {
        {"key replaced whatever its case, line ends kept",
         "; x\r\n[SeekDeskOptions]\r\nlanguage = de\nCount=2\r\n",
         u"SeekDeskOptions", u"Language", u"en",
         "; x\r\n[SeekDeskOptions]\r\nLanguage=en\nCount=2\r\n"},
        {"key added after the section's last entry", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", u"A",
         u"z", u"3", "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"section added", "[A]\r\nx=1", u"Document", u"DocID", u"1.345",
         "[A]\r\nx=1\r\n[Document]\r\nDocID=1.345\r\n"},
        {"last line without its end", "[A]\r\nx=1", u"A", u"y", u"2", "[A]\r\nx=1\r\ny=2"},
        {"code page 1252 kept", "[A]\r\nName=M\xfcller\r\n", u"A", u"Ort", u"K\u00f6ln \u4e2d",
         "[A]\r\nName=M\xfcller\r\nOrt=K\xf6ln ?\r\n"},
        {"empty file", "", u"S", u"k", u"v", "[S]\r\nk=v\r\n"},
    };
    for (const auto& c : cases) {
        IniFile f = IniFile::FromText(c.before);
        f.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(f.Bytes(), c.after) << c.what;
    }
}

TEST(IniFile, SaveReplacesTheFileKeepingItsMode) {
    std::string tmpl = (fs::temp_directory_path() / "kvqini-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const std::string path = (dir / "job.ini").string();
    std::ofstream(path, std::ios::binary) << "[Document]\r\nTitle=x\r\n";
    // Set explicitly because the umask decides the mode of a new file; 0640 must survive the save.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    IniFile f(path);
    ASSERT_TRUE(f.Exists());
    f.WriteString(u"Document", u"gdoc_id", u"77");
    ASSERT_TRUE(f.Save());
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "[Document]\r\nTitle=x\r\ngdoc_id=77\r\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No file with this suffix may be left beside the saved one.
    EXPECT_FALSE(fs::exists(path + ".new"));
    EXPECT_FALSE(IniFile((dir / "missing.ini").string()).Exists());
    fs::remove_all(dir);
}
