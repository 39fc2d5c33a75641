// win16rc: the build's resource compiler. Reads a preprocessed resource script, checks it with the
// parser that the programs run, and writes a C++ source that embeds the script and the files it
// names (icons) and registers them when the program starts.
//
//   win16rc [-I dir]... [--depfile file.d] -o resources.cpp script.rc.i
//
// A file named in the script is looked for beside the script that names it (the preprocessor's
// line markers tell which), then in each -I directory. A syntax error fails with file:line.
#include "win16/cli/StandardOptions.h"
#include "win16/resource/Resources.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exactly as they are on disk, since this reads icon data as well as
// the script. An unreadable path throws; main calls this inside its try blocks, which turn the
// error into exit status 1.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read '" + path.string() + "'");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Emits one array definition, sixteen values to a line. The cast to unsigned makes the stream
// print 65 where a plain unsigned char would print the letter A.
void write_bytes(std::ostream& out, const std::string& name, const unsigned char* data, size_t size)
{
    out << "const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < size; ++i) {
        if (i % 16 == 0)
            out << "\n   ";
        out << ' ' << static_cast<unsigned>(data[i]) << ',';
    }
    if (size == 0)
        out << " 0"; // an empty script still needs an array
    out << "\n};\n";
}

// Quotes text as a literal for the generated source. Bytes outside printable ASCII become octal
// escapes of exactly three digits, the most such an escape can take, so byte 1 followed by the
// character 2 comes out as \0012 and is still read as two characters.
std::string cpp_string(const std::string& text)
{
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up compare and print as 128 to 255 instead of as negative
    // numbers.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string make_escape(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        else if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

const char kUsage[] =
    "usage: win16rc [-I dir]... [--depfile file.d] -o resources.cpp script.rc.i\n"
    "Checks a resource script that the C preprocessor has run over (RC_INVOKED defined) and writes\n"
    "the C++ source that builds it, and the files it names, into a program. -I adds a directory\n"
    "where the files the script names are looked for (after the script's own); --depfile writes\n"
    "those files as a make rule.\n"
    "  --version   the version of the build\n"
    "  --help      this text\n";

// Returns 2 for a wrong command line, where main returns 1 for a failed read, parse or write.
int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (auto status = win16::cli::answer_standard_options(argc, argv, "win16rc", kUsage))
        return *status;
    std::vector<fs::path> include_dirs;
    fs::path output, depfile, input;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that takes a value matches only when another argument follows, so a trailing
        // -o falls through to the usage error.
        if ((arg == "-I" || arg == "-o" || arg == "--depfile") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "-I")
                include_dirs.emplace_back(value);
            else if (arg == "-o")
                output = value;
            else
                depfile = value;
        } else if (arg.size() > 2 && arg.compare(0, 2, "-I") == 0) {
            include_dirs.emplace_back(arg.substr(2));
        } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
            // Only the first plain argument becomes the input; a second one ends in usage().
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.empty() || output.empty())
        return usage();

    std::string script;
    try {
        script = read_file(input);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "win16rc: %s\n", e.what());
        return 1;
    }

    // The files the script names, as written, with the path each was found at.
    std::map<std::string, std::pair<fs::path, std::vector<uint8_t>>> files;
    // The parser calls this for a file the script names, with rc_file as the script that names it.
    // Besides returning the bytes it records them in files, so parsing also collects what has to
    // be embedded.
    win16::res::ResourceModule::FileLoader load = [&](const std::string& name, const std::string& rc_file) {
        std::vector<fs::path> candidates;
        fs::path written(name);
        if (written.is_absolute()) {
            candidates.push_back(written);
        } else {
            // A name that starts with an angle bracket is one of the preprocessor's pseudo files,
            // which has no directory to look in.
            if (!rc_file.empty() && rc_file[0] != '<')
                candidates.push_back(fs::path(rc_file).parent_path() / written);
            for (const auto& dir : include_dirs)
                candidates.push_back(dir / written);
        }
        for (const auto& path : candidates) {
            // The error_code overloads keep an unreachable candidate from throwing, so the search
            // goes on to the next directory.
            std::error_code ec;
            if (!fs::is_regular_file(path, ec))
                continue;
            fs::path found = fs::weakly_canonical(path, ec);
            if (ec)
                found = path;
            // The generated table is keyed by the name as written, so a name can stand for one
            // file only. Two scripts in different directories that both say app.ico, each with its
            // own copy beside it, stop the build here; naming the same file twice is accepted,
            // because found is a canonical path.
            auto known = files.find(name);
            if (known != files.end() && known->second.first != found)
                throw std::runtime_error("'" + name + "' names both " + known->second.first.string() + " and " + found.string());
            std::string bytes = read_file(found);
            std::vector<uint8_t> data(bytes.begin(), bytes.end());
            files[name] = {found, data};
            return data;
        }
        throw std::runtime_error("cannot find file '" + name + "'");
    };

    try {
        // The parsed module is dropped: the call is made for its syntax check and for the loader
        // filling files.
        win16::res::ResourceModule::parse(script, load);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by win16rc from " << input.filename().string() << ": the program's resources.\n"
        << "#include \"win16/resource/Resources.h\"\n\nnamespace {\n\n";
    write_bytes(out, "kScript", reinterpret_cast<const unsigned char*>(script.data()), script.size());
    // Arrays are numbered by their place in the map. The loop further down walks the same
    // unchanged map, so its kFile0 is the array written first here.
    int n = 0;
    for (const auto& [name, entry] : files)
        write_bytes(out, "kFile" + std::to_string(n++), entry.second.data(), entry.second.size());
    out << "\nstruct RegisterResources {\n    RegisterResources()\n    {\n"
        << "        std::map<std::string, std::vector<uint8_t>> files;\n";
    n = 0;
    for (const auto& [name, entry] : files) {
        std::string array = "kFile" + std::to_string(n++);
        // The end pointer uses the file's real length, not the array's: an empty file has an array
        // of one element but is registered with + 0.
        out << "        files[" << cpp_string(name) << "].assign(" << array << ", " << array << " + "
            << entry.second.size() << ");\n";
    }
    out << "        win16::res::register_program_resources(reinterpret_cast<const char*>(kScript), " << script.size()
        << ", std::move(files));\n    }\n} g_register_resources;\n\n} // namespace\n";

    // Written beside and renamed over, so a failed run leaves no half source behind.
    fs::path temporary = output;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) {
            std::fprintf(stderr, "win16rc: cannot write '%s'\n", temporary.c_str());
            return 1;
        }
    }
    std::error_code ec;
    // The inner scope has closed the stream by now, so its buffered text is written out before the
    // file takes its final name.
    fs::rename(temporary, output, ec);
    if (ec) {
        std::fprintf(stderr, "win16rc: cannot write '%s': %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    // Reached only once the output is in place. The rule lists the paths where the named files
    // were found; the script itself is not among them.
    if (!depfile.empty()) {
        std::ofstream deps(depfile, std::ios::binary | std::ios::trunc);
        deps << make_escape(output.string()) << ":";
        for (const auto& [name, entry] : files)
            deps << " \\\n  " << make_escape(entry.first.string());
        deps << "\n";
        if (!deps) {
            std::fprintf(stderr, "win16rc: cannot write '%s'\n", depfile.c_str());
            return 1;
        }
    }
    return 0;
}
