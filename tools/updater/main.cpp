// autoupdate: the demo world's updater. The terminal starts it after every
// login with four quoted arguments: its own program file name, the product
// code, its build number and the venue id. The replacement cloud never has a
// newer version to offer, so the updater records the call next to itself
// (autoupdate.log) for the operator and tests, and ends.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: autoupdate <program> <product> <build> <venue id>\n");
        return 2;
    }
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec)
        folder = std::filesystem::current_path();
    std::ofstream log(folder / "autoupdate.log", std::ios::app);
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    log << stamp << "\tprogram=" << argv[1] << " product=" << argv[2] << " build=" << argv[3]
        << " venue=" << argv[4] << "\tup to date\n";
    std::printf("%s %s build %s: up to date\n", argv[1], argv[2], argv[3]);
    return 0;
}
