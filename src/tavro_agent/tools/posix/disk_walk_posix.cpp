// One directory read for the folder walk: entries by type from readdir, file sizes with
// fstatat relative to the open directory (no link followed, no path resolved twice).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tavro_agent/tools/disk.h"

namespace tavro_agent::tools {

bool read_folder(const std::string& dir, uint64_t& files_bytes, std::vector<std::string>& subdirs) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  const bool slash = !dir.empty() && dir.back() == '/';
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished or refused
      have_stat = true;
      if (S_ISREG(st.st_mode)) type = DT_REG;
      else if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else continue;
    }
    if (type == DT_REG) {
      if (have_stat) files_bytes += static_cast<uint64_t>(st.st_size);
    } else if (type == DT_DIR) {
      std::string child = dir;
      if (!slash) child += '/';
      child += n;
      subdirs.push_back(std::move(child));
    }
  }
  ::closedir(d);
  return true;
}

}  // namespace tavro_agent::tools
