#pragma once
// The checkpoint directory of zq_vesk-checkpoint: made or emptied before the product fills
// it, and the parent's "ckpt_current" link moved onto it once the checkpoint is complete.
// Each throws a ZqError* on failure.
#include <string>

namespace vesk {

// Makes the directory (mode 0700) when it is missing under a writable parent, else empties
// it. The directory that "ckpt_current" names is refused: it is the last complete checkpoint.
void verifyPath(const std::string& path);
// Empties the directory and leaves it. Works relative to open directories and never follows
// a link, so an entry swapped for a link meanwhile goes as the link.
void cleanDir(const std::string& path);
// Syncs the directory, then points the parent's "ckpt_current" at its last component: the
// link is made under a temporary name and renamed over the old one, so a crash leaves the
// old link or the new one.
void setCurrentLink(const std::string& path);

// The parent directory and last component of path ("." for a bare name).
std::string parentOf(const std::string& path);
std::string lastComponent(const std::string& path);

}  // namespace vesk
