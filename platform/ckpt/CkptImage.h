#pragma once
// Inside the checkpoint layer: the image file, the per-user control directory, and the
// exchange between a checkpoint's starter and the process it checkpoints.
//
// Image: "ZQCKPT1\n", the generation's sequence number (u64), its time (i64), the program
// (u32 length, bytes), its arguments (u32 count, then u32 length and bytes each), its regions
// (u32 count, then u32 name length, name, u64 size, bytes each), and last a 64-bit FNV-1a sum
// of everything before it. A file whose sum does not match is no image: a checkpoint killed
// half-way leaves nothing that counts.
//
// Control directory: ZQCKPT_DIR (an absolute path; the starter names the step's own), the
// user's own, mode 0700; none without it. A process that named regions listens on
// "<dir>/<pid>.sock"; a restart order for process <pid> is the file "<dir>/<pid>.restart".
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqckpt {

struct Region {
  std::string name;
  std::string bytes;
};

struct Image {
  uint64_t sequence = 0;
  int64_t time = 0;
  std::string program;
  std::vector<std::string> argv;
  std::vector<Region> regions;
};

// Bounds of what an image may hold, checked before anything is allocated.
constexpr uint32_t MAX_TEXT = 1 << 16;
constexpr uint32_t MAX_ITEMS = 4096;
constexpr uint64_t MAX_REGION = uint64_t(1) << 34;

std::string encode(const Image& image);
// False (why says so) for anything that is not a whole image.
bool decode(const std::string& bytes, Image& image, std::string* why = nullptr);
// Reads path whole and decodes it.
bool readImage(const std::string& path, Image& image, std::string* why = nullptr);
// A checkpoint is written in two steps, so that only a checkpoint that its starter saw
// through to the end replaces anything: the image goes to "<path>.part", synced; the commit
// then renames it over path and syncs the directory. The commit refuses (path unchanged,
// the part removed) when path is the newest whole image of the pair (other names the pair's
// other generation): the last good generation is never written over. False with why.
bool writePart(const std::string& path, const Image& image, std::string* why);
bool commitPart(const std::string& path, const std::string& other, std::string* why);
std::string partOf(const std::string& path);
// The sequence number of a whole image at path, -1 when there is none.
int64_t sequenceOf(const std::string& path);

// The generation (0 or 1) of "<base>.0" and "<base>.1" that is the newest whole image; -1
// when neither is.
int currentGeneration(const std::string& base);
// The newest generation whose whole image was taken between from and to (seconds, both
// included): the checkpoint that ended well then. -1 when neither is, or when the other
// generation is damaged but began as a newer image (times are seconds: an older image of
// the same second is no stand-in for it).
int generationTaken(const std::string& base, int64_t from, int64_t to);

// The control directory that ZQCKPT_DIR names, made when missing; empty when none is named or
// it is not the user's own directory that no one else may enter.
std::string controlDir();
std::string socketPath(pid_t pid);
std::string restartOrderPath(pid_t pid);

// The restart data's environment lines: after the keyword ("ZORQENVC" or "ENVC") and a
// four-digit count, that many NAME=value lines. Only names of letters, digits and '_' are
// taken; everything else in the text is left (it is the job's, not an environment).
std::vector<std::pair<std::string, std::string>> restartEnv(const std::string& data);

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull);

}  // namespace zqckpt
