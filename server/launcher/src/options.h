// The launcher's command line: the options, their parsing and checks, and
// the folders and texts derived from them.
#pragma once
#include <string>
#include <vector>

namespace launcher {

struct Options {
    std::vector<std::string> profiles;
    int port = 50001;
    std::string host = "127.0.0.1";
    int workers = 4;
    int keep_resubs = 365;         // days a done resubmission is kept
    std::string calc_expiry_from;  // addresses that may ask for expiry dates without a session
    std::string log_level = "INFO";
    std::string log_folder;
    std::string module_dir;
    std::string home;  // program folder: "certs" and "renderer.cfg" lie in it
    bool develop = false;
    std::vector<std::string> settings;  // NAME=VALUE, see --set
    bool hash_password = false;
    bool check = false;             // --check: test the configuration and exit
    bool journal = false;           // stderr is the service manager's journal
    std::string error;              // a value of the command line that is no value, in one line
    std::string gridfield_library;  // empty: the one beside the launcher, when there
    bool remote_renderer = false;   // renderings on the converter hosts
    std::vector<std::string> converter_hosts;  // HOST:PORT[,isolated]
    int processes = 1;  // server processes; more than one: this process supervises them
    // Set for each server process of a supervising launcher.
    int listen_fd = -1, store_fd = -1, ready_fd = -1, process_index = 0;
    bool restarted = false;  // a server process started again after it ended
};

// The name of a process in its log lines: "P<n>" for the server process n
// (a launcher without processes of its own is process 0), "L" for a
// launcher that supervises several.
std::string process_tag(const Options& o);
void usage(const char* prog);
// The folder of the running launcher.
std::string exe_folder();
// The folder of the installed modules and grid-field library, relative to
// an installed launcher.
std::string installed_dir();
// A profile given by name is the file <name>.con in the installation folder
// (velkorn-archiv), else in the program folder (--home); one given as a path
// is taken as it is.  Every profile must be a readable file: the error names
// the file, or the places a name was looked for.
bool resolve_profiles(Options& o);
// The options of the command line into `o`; false for a command line that
// is no call of the launcher (`o.error` names a bad value in one line).
bool parse(int argc, char** argv, Options& o);
// What the command line gives that no process could start with, in one
// line; empty when all is well.  Found before any server process starts,
// so that a bad value is named once, not by every process.
std::string check_values(const Options& o);
// The renderer the workers use, as the start's one line says it.
std::string renderer_choice(const Options& o);

}  // namespace launcher
