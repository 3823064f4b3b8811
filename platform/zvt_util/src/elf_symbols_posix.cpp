// Function names from a module's ELF symbol tables, looked up in the file on disk: the crash
// reporter describes the frames of another (crashed) process this way, and thread stacks are
// described outside the signal handler that walked them. The full symbol table is preferred
// (it also names static functions), the dynamic one is the fallback for stripped files.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "zvt/stack_walk.h"

namespace zvt {
namespace {

// A read-only mapping of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The `count` records of type T at `offset`, or null when they do not fit in the file.
  template <class T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// The name of the function that holds `vaddr` in the symbol table `symtab` (with its string
// table), or "" when none does.
std::string FindInTable(const MappedFile& file, const Elf64_Shdr& symtab, const Elf64_Shdr& strtab,
                        uint64_t vaddr) {
  if (symtab.sh_entsize != sizeof(Elf64_Sym)) return std::string();
  const uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
  const Elf64_Sym* syms = file.At<Elf64_Sym>(symtab.sh_offset, count);
  const char* strings = file.At<char>(strtab.sh_offset, strtab.sh_size);
  if (syms == nullptr || strings == nullptr) return std::string();
  for (uint64_t i = 0; i < count; ++i) {
    const Elf64_Sym& s = syms[i];
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
    if (vaddr < s.st_value || vaddr - s.st_value >= s.st_size) continue;
    if (s.st_name >= strtab.sh_size) continue;
    const char* name = strings + s.st_name;
    return std::string(name, strnlen(name, strtab.sh_size - s.st_name));
  }
  return std::string();
}

}  // namespace

bool LookupSymbol(const char* module_path, uint64_t module_base, uint64_t pc, std::string& name) {
  name.clear();
  if (module_path == nullptr || module_path[0] != '/') return false;
  MappedFile file(module_path);
  const Elf64_Ehdr* eh = file.At<Elf64_Ehdr>(0);
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
      eh->e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  // The load bias: where the module's first loadable segment sits against its link address.
  const Elf64_Phdr* ph = file.At<Elf64_Phdr>(eh->e_phoff, eh->e_phnum);
  if (ph == nullptr) return false;
  uint64_t first_vaddr = 0;
  bool found_load = false;
  for (uint16_t i = 0; i < eh->e_phnum && !found_load; ++i) {
    if (ph[i].p_type == PT_LOAD) {
      const uint64_t align = ph[i].p_align > 1 ? ph[i].p_align : 1;
      first_vaddr = (ph[i].p_vaddr - ph[i].p_offset) & ~(align - 1);
      found_load = true;
    }
  }
  if (!found_load || module_base < first_vaddr) return false;
  const uint64_t vaddr = pc - (module_base - first_vaddr);

  const Elf64_Shdr* sh = file.At<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
  if (sh == nullptr) return false;
  for (uint32_t wanted : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
    for (uint16_t i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != wanted || sh[i].sh_link >= eh->e_shnum) continue;
      name = FindInTable(file, sh[i], sh[sh[i].sh_link], vaddr);
      if (!name.empty()) return true;
    }
  }
  return false;
}

}  // namespace zvt
