#pragma once

// Where the program's data files are when "version.json" is not beside the executable.

#include <filesystem>

namespace quorvan {

// What decides where the data files are.
struct ResourceLookup {
  std::filesystem::path executable;        // the running program's file
  std::filesystem::path build_directory;   // this build's binary tree (empty: none)
  std::filesystem::path source_resources;  // this build's source tree resources
  bool service = false;                    // the process does the service's work
};

// "resources" beside the executable when it holds "version.json". Otherwise the source tree's
// resources serve only a program run from inside the build tree, not as the service, by the user
// who owns the executable and without raised rights; anything else (an installed program above
// all) keeps "resources" beside the executable, so it never reads files from outside its own
// directory. resource_directory() is this lookup for the running process.
std::filesystem::path resource_directory_for(const ResourceLookup& lookup);

// From now on this process does the service's work: resource_directory() never falls back to
// the source tree.
void use_installed_resources_only();

}  // namespace quorvan
