// Names of the run's four side files (tvk, chain, seg, res). The program
// never writes these files; the run index file records their names, and
// taking the first free number reserves it for the tools that do write them.
#pragma once

#include <string>

// For the word w: with p the data path up to and including the last '.' of
// its file name (empty when it has none), the first of p+w+"1", p+w+"2", ...
// under which nothing stands (a file, a folder, a FIFO, a link even one that
// leads nowhere takes its number; the names are looked at, never opened),
// without its folder. Example: "d/trial01.hpf" gives "trial01.chain1" when
// nothing stands under "d/trial01.chain1".
std::string next_tvk_file_name(const char* data_path);
std::string next_chain_file_name(const char* data_path);
std::string next_seg_file_name(const char* data_path);
std::string next_res_file_name(const char* data_path);
