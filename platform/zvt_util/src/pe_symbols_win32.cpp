// Function names for addresses in a module. The C++ code of this program is built by GCC,
// whose debug information (DWARF) the system's symbol handler does not read; the handler is
// asked first all the same (it reads PDB files, and Wine's reads DWARF), and when it knows
// no more than the export table, the module's own file is read: the COFF symbol table that
// the GNU linker leaves in an image that was not stripped (every function, static ones too),
// then the export table.
#include <windows.h>
// windows.h first: dbghelp.h relies on its types.
#include <dbghelp.h>

#include <cstring>
#include <string>

#include "debug_help_win32.h"
#include "text_win32.h"
#include "zvt/stack_walk.h"

namespace zvt {
namespace {

constexpr DWORD kMaxImageBytes = 512u * 1024 * 1024;
static_assert(sizeof(IMAGE_SYMBOL) == IMAGE_SIZEOF_SYMBOL, "COFF symbols are 18 bytes");

// A whole image file in memory, with bounds-checked access.
class ImageFile {
 public:
  bool Read(const char* narrow_path) {
    std::wstring path;
    if (!os::NarrowToWide(narrow_path, &path)) return false;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < kMaxImageBytes;
    if (ok) {
      data_.resize(static_cast<size_t>(size.QuadPart));
      size_t done = 0;
      while (ok && done < data_.size()) {
        DWORD got = 0;
        ok = ::ReadFile(file, &data_[done], static_cast<DWORD>(data_.size() - done), &got,
                        nullptr) &&
             got > 0;
        done += got;
      }
    }
    ::CloseHandle(file);
    return ok;
  }

  // Copies the record at `offset` into `out`; false when it does not fit in the file.
  template <class T>
  bool Get(uint64_t offset, T& out) const {
    if (offset > data_.size() || sizeof(T) > data_.size() - offset) return false;
    std::memcpy(&out, data_.data() + offset, sizeof(T));
    return true;
  }

  // The NUL-terminated text at `offset`, cut at the end of the file.
  std::string TextAt(uint64_t offset) const {
    if (offset >= data_.size()) return std::string();
    const char* text = data_.data() + offset;
    return std::string(text, strnlen(text, data_.size() - static_cast<size_t>(offset)));
  }

 private:
  std::string data_;
};

struct Section {
  bool code = false;
  DWORD rva = 0;
  DWORD size = 0;
  DWORD file_offset = 0;
  DWORD file_size = 0;
};

struct Image {
  WORD machine = 0;
  DWORD symbol_table = 0;
  DWORD symbol_count = 0;
  DWORD export_rva = 0;
  DWORD export_size = 0;
  Section sections[96];
  WORD section_count = 0;
};

bool ParseHeaders(const ImageFile& file, Image& image) {
  IMAGE_DOS_HEADER dos{};
  if (!file.Get(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
  const uint64_t nt = static_cast<uint64_t>(static_cast<DWORD>(dos.e_lfanew));
  DWORD signature = 0;
  IMAGE_FILE_HEADER header{};
  if (!file.Get(nt, signature) || signature != IMAGE_NT_SIGNATURE ||
      !file.Get(nt + sizeof(signature), header)) {
    return false;
  }
  image.machine = header.Machine;
  image.symbol_table = header.PointerToSymbolTable;
  image.symbol_count = header.NumberOfSymbols;
  const uint64_t optional = nt + sizeof(signature) + sizeof(header);
  WORD magic = 0;
  if (!file.Get(optional, magic)) return false;
  IMAGE_DATA_DIRECTORY exports{};
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    IMAGE_OPTIONAL_HEADER32 opt{};
    if (!file.Get(optional, opt)) return false;
    if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) {
      exports = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    }
  } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    IMAGE_OPTIONAL_HEADER64 opt{};
    if (!file.Get(optional, opt)) return false;
    if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) {
      exports = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    }
  } else {
    return false;
  }
  image.export_rva = exports.VirtualAddress;
  image.export_size = exports.Size;
  const uint64_t table = optional + header.SizeOfOptionalHeader;
  const WORD count = header.NumberOfSections;
  for (WORD i = 0; i < count && i < sizeof(image.sections) / sizeof(image.sections[0]); ++i) {
    IMAGE_SECTION_HEADER sh{};
    if (!file.Get(table + i * sizeof(sh), sh)) return false;
    Section& s = image.sections[image.section_count++];
    s.code = (sh.Characteristics & IMAGE_SCN_CNT_CODE) != 0;
    s.rva = sh.VirtualAddress;
    s.size = sh.Misc.VirtualSize > sh.SizeOfRawData ? sh.Misc.VirtualSize : sh.SizeOfRawData;
    s.file_offset = sh.PointerToRawData;
    s.file_size = sh.SizeOfRawData;
  }
  return true;
}

// The index of the section holding `rva`, or -1.
int SectionOf(const Image& image, uint64_t rva) {
  for (WORD i = 0; i < image.section_count; ++i) {
    const Section& s = image.sections[i];
    if (rva >= s.rva && rva - s.rva < s.size) return i;
  }
  return -1;
}

// The file offset of `rva`, or 0 when no section stores it in the file.
uint64_t FileOffsetOf(const Image& image, uint64_t rva) {
  const int i = SectionOf(image, rva);
  if (i < 0 || rva - image.sections[i].rva >= image.sections[i].file_size) return 0;
  return image.sections[i].file_offset + (rva - image.sections[i].rva);
}

// A C name on 32-bit x86 carries a leading underscore in COFF; C++ names start "__Z".
std::string Undecorated(const Image& image, std::string name) {
  if (image.machine == IMAGE_FILE_MACHINE_I386 && !name.empty() && name[0] == '_') {
    name.erase(0, 1);
  }
  return name;
}

// The function of the COFF symbol table that starts last at or before `rva`, in its section.
std::string FromCoffSymbols(const ImageFile& file, const Image& image, uint64_t rva) {
  const int section = SectionOf(image, rva);
  if (image.symbol_table == 0 || image.symbol_count == 0 || section < 0) return std::string();
  const uint64_t strings = image.symbol_table + uint64_t{image.symbol_count} * IMAGE_SIZEOF_SYMBOL;
  uint64_t best_rva = 0;
  std::string best;
  for (DWORD i = 0; i < image.symbol_count; ++i) {
    IMAGE_SYMBOL sym{};
    if (!file.Get(image.symbol_table + uint64_t{i} * IMAGE_SIZEOF_SYMBOL, sym)) break;
    i += sym.NumberOfAuxSymbols;
    if (sym.SectionNumber != section + 1) continue;
    // Functions, and the global labels of code written in assembly (the runtime's stack
    // probe, say), which carry no type.
    const bool function = ISFCN(sym.Type) && (sym.StorageClass == IMAGE_SYM_CLASS_EXTERNAL ||
                                              sym.StorageClass == IMAGE_SYM_CLASS_STATIC);
    const bool code_label = sym.Type == 0 && sym.StorageClass == IMAGE_SYM_CLASS_EXTERNAL &&
                            image.sections[section].code;
    if (!function && !code_label) continue;
    const uint64_t start = uint64_t{image.sections[section].rva} + sym.Value;
    if (start > rva || (!best.empty() && start <= best_rva)) continue;
    std::string name;
    if (sym.N.Name.Short == 0) {
      name = file.TextAt(strings + sym.N.Name.Long);
    } else {
      name.assign(reinterpret_cast<const char*>(sym.N.ShortName),
                  strnlen(reinterpret_cast<const char*>(sym.N.ShortName), 8));
    }
    if (name.empty()) continue;
    best_rva = start;
    best = std::move(name);
  }
  return best.empty() ? best : Undecorated(image, best);
}

// The export that starts last at or before `rva`, in its section. An export table names only
// the exported functions, so a static function after an export is named after that export:
// the last resort.
std::string FromExports(const ImageFile& file, const Image& image, uint64_t rva) {
  const int section = SectionOf(image, rva);
  if (image.export_rva == 0 || section < 0) return std::string();
  IMAGE_EXPORT_DIRECTORY dir{};
  if (!file.Get(FileOffsetOf(image, image.export_rva), dir)) return std::string();
  const uint64_t functions = FileOffsetOf(image, dir.AddressOfFunctions);
  const uint64_t names = FileOffsetOf(image, dir.AddressOfNames);
  const uint64_t ordinals = FileOffsetOf(image, dir.AddressOfNameOrdinals);
  if (functions == 0 || names == 0 || ordinals == 0) return std::string();
  uint64_t best_rva = 0;
  DWORD best_name = 0;
  for (DWORD i = 0; i < dir.NumberOfNames; ++i) {
    DWORD name_rva = 0;
    WORD ordinal = 0;
    DWORD function_rva = 0;
    if (!file.Get(names + uint64_t{i} * sizeof(DWORD), name_rva) ||
        !file.Get(ordinals + uint64_t{i} * sizeof(WORD), ordinal) ||
        ordinal >= dir.NumberOfFunctions ||
        !file.Get(functions + uint64_t{ordinal} * sizeof(DWORD), function_rva)) {
      continue;
    }
    // A forwarder points into the export directory itself, at the name of another module's
    // function.
    if (function_rva >= image.export_rva && function_rva - image.export_rva < image.export_size) {
      continue;
    }
    if (function_rva > rva || SectionOf(image, function_rva) != section) continue;
    if (best_name != 0 && function_rva <= best_rva) continue;
    best_rva = function_rva;
    best_name = name_rva;
  }
  return best_name == 0 ? std::string() : file.TextAt(FileOffsetOf(image, best_name));
}

bool SamePath(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a == '\\' ? '/' : *a;
    char y = *b == '\\' ? '/' : *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

// The symbol handler's name for `pc`, when the module is loaded in this process at
// `module_base` and the handler has more than its export table for it.
bool FromSymbolHandler(const char* module_path, uint64_t module_base, uint64_t pc,
                       std::string& name) {
  ModuleInfo loaded;
  if (!FindModule(module_base, loaded) || loaded.base != module_base ||
      !SamePath(loaded.path, module_path)) {
    return false;
  }
  if (!os::LockDebugHelp(INFINITE)) return false;
  bool found = false;
  if (os::EnsureSymbolHandler()) {
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 1023];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    std::memset(buffer, 0, sizeof(buffer));
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 1023;
    DWORD64 displacement = 0;
    const HANDLE process = ::GetCurrentProcess();
    if (::SymFromAddr(process, pc, &displacement, symbol) && symbol->NameLen > 0) {
      IMAGEHLP_MODULE64 module{};
      module.SizeOfStruct = sizeof(module);
      const bool known = ::SymGetModuleInfo64(process, pc, &module) != 0;
      // An export-only answer may name a neighbour: the file's COFF table is better then.
      if (known && module.SymType != SymExport && module.SymType != SymNone) {
        name.assign(symbol->Name, strnlen(symbol->Name, symbol->MaxNameLen));
        found = true;
      }
    }
  }
  os::UnlockDebugHelp();
  return found;
}

}  // namespace

bool LookupSymbol(const char* module_path, uint64_t module_base, uint64_t pc, std::string& name) {
  name.clear();
  if (module_path == nullptr || module_path[0] == '\0' || pc < module_base) return false;
  if (FromSymbolHandler(module_path, module_base, pc, name)) return true;
  ImageFile file;
  Image image;
  if (!file.Read(module_path) || !ParseHeaders(file, image)) return false;
  const uint64_t rva = pc - module_base;
  name = FromCoffSymbols(file, image, rva);
  if (name.empty()) name = FromExports(file, image, rva);
  return !name.empty();
}

}  // namespace zvt
