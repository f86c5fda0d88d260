// Creates the recording database of a medium as the media daemon does when
// it formats a slot: the schema script of the board's share folder
// ($VORN_ROOT/opt/vorn/share) and the catalog rows. scripts/lay-out-board
// puts one on every medium it makes.
//   vorn-storage-db DATABASE

#include <filesystem>
#include <iostream>

#include "media/storage/storage_database.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vorn-storage-db DATABASE\n";
        return 2;
    }
    if (std::filesystem::exists(argv[1])) {
        std::cerr << "vorn-storage-db: " << argv[1] << " exists\n";
        return 2;
    }
    try {
        vorn::CreateStorageDatabase(argv[1]);
    } catch (...) {
        std::cerr << "vorn-storage-db: cannot create " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
