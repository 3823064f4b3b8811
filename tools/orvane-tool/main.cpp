// orvane-tool: writes and reads an agent root's uuid file, and seals and unseals texts with
// the cipher the host uses for its reports. See kUsage for the commands and exit codes.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common_service_impl.h"
#include "zvt/algorithm_util.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"

using namespace orvane;  // the program under test

namespace {

// The exit statuses kUsage documents.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: orvane-tool COMMAND ARGS...\n"
    "\n"
    "commands:\n"
    "  uuid-write ROOT UUID  write ROOT/globalcfg/ui_ud (directory created when missing) so\n"
    "                        that the host reads UUID from it; UUID must not contain \"#\"\n"
    "  uuid-read ROOT        print the UUID held by ROOT/globalcfg/ui_ud\n"
    "  seal KEY              read standard input (any bytes), write the sealed bytes as one\n"
    "                        line of Base64 text to standard output\n"
    "  unseal KEY            read such a Base64 text from standard input (surrounding white\n"
    "                        space ignored), write the original bytes to standard output\n"
    "  -h, --help            show this text\n"
    "\n"
    "Sealing is AES-256-GCM under SHA-256(KEY), nonce in front and tag at the end (see\n"
    "docs/crypto.md); unseal fails on a wrong key or any changed byte.\n"
    "The uuid file is sealed under the uuid key: the environment variable ORVANE_UUID_KEY\n"
    "when set and not empty, else the host's built-in default.\n"
    "\n"
    "exit status: 0 success, 1 failure (message on standard error), 2 usage error\n";

// Returns kExitUsage so callers can write `return UsageError(...)`.
int UsageError(const std::string& message) {
  std::cerr << "orvane-tool: " << message << "\n"
            << "run 'orvane-tool --help' for the commands\n";
  return kExitUsage;
}

int Failure(const std::string& message) {
  std::cerr << "orvane-tool: " << message << "\n";
  return kExitFailure;
}

// Only agent_root is set in the options; the other options keep their defaults.
RefPtr<CCommonServiceImpl> ServiceForRoot(const std::string& root) {
  CommonServiceOptions options;
  options.agent_root = root;
  return RefPtr<CCommonServiceImpl>(new CCommonServiceImpl(options));
}

std::string ReadStandardInput() {
  // istreambuf_iterator reads characters unformatted, so white space and any byte values are kept;
  // empty input gives an empty string.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// " abc\n" gives "abc"; text made only of white space gives "".
std::string Trimmed(const std::string& text) {
  const char* kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The steps run in this order: check the UUID, create the directory, seal, write, read back.
int UuidWrite(const std::string& root, const std::string& uuid) {
  if (uuid.empty()) return UsageError("the UUID must not be empty");
  // The file holds "UUID##LEN" and is read back by splitting at "##": a '#' anywhere in the
  // UUID (even a single one at its end) makes that split come out wrong.
  if (uuid.find('#') != std::string::npos) {
    return UsageError("the UUID must not contain \"#\" (the uuid file cannot carry it)");
  }
  RefPtr<CCommonServiceImpl> service = ServiceForRoot(root);
  // Taken from the service so that it is the same file ReadUuidFile reads.
  const std::string path = service->UuidFilePath();
  if (!zvt::CDirUtil::MakeDirPath(root + "/globalcfg")) {
    return Failure("cannot create the directory " + root + "/globalcfg");
  }
  const std::string text = service->EncodeUuidFile(uuid);
  // An empty sealed text is treated as a sealing failure.
  if (text.empty()) return Failure("sealing the UUID failed");
  if (!zvt::CFileUtil::WriteNewFile(path, text, false)) return Failure("cannot write " + path);
  // Read it back the way the host will, so a success here means the host sees this UUID.
  if (service->ReadUuidFile() != uuid) return Failure("wrote " + path + " but cannot read it back");
  return kExitOk;
}

int UuidRead(const std::string& root) {
  RefPtr<CCommonServiceImpl> service = ServiceForRoot(root);
  const std::string uuid = service->ReadUuidFile();
  // Every failure of ReadUuidFile shows up as an empty result, so a missing file and a wrong key
  // cannot be told apart here.
  if (uuid.empty()) {
    return Failure("no UUID in " + service->UuidFilePath() +
                   " (missing, unreadable, damaged, or sealed under another uuid key)");
  }
  std::cout << uuid << "\n";
  return kExitOk;
}

int Seal(const std::string& key) {
  std::string sealed;
  // All of standard input is sealed as one message, whatever its size, including empty input.
  if (!zvt::CAlgorithmUtil::xxAesEncrypt(key, ReadStandardInput(), sealed)) {
    return Failure("sealing failed");
  }
  std::cout << zvt::CAlgorithmUtil::toBase64(sealed) << "\n";
  // flush surfaces a write error on standard output, turning it into exit status 1.
  return std::cout.flush() ? kExitOk : Failure("cannot write standard output");
}

int Unseal(const std::string& key) {
  const std::string text = Trimmed(ReadStandardInput());
  const std::string sealed = zvt::CAlgorithmUtil::fromBase64(text);
  // An empty decoding counts as "not Base64", so empty or white-space-only input fails here.
  if (sealed.empty()) return Failure("standard input is not a Base64 text");
  std::string plain;
  if (!zvt::CAlgorithmUtil::xxAesDecrypt(key, sealed, plain)) {
    return Failure("cannot unseal: wrong key, or the text was changed or cut");
  }
  // write keeps embedded NUL bytes and adds no newline, so the output matches the bytes that were
  // sealed.
  std::cout.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  return std::cout.flush() ? kExitOk : Failure("cannot write standard output");
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped; args holds only the command and its arguments.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  struct Command {
    const char* name;
    size_t arguments;
    const char* synopsis;
  };
  // `arguments` counts what follows the command name; the check below wants exactly that many.
  static const Command kCommands[] = {
      {"uuid-write", 2, "uuid-write ROOT UUID"},
      {"uuid-read", 1, "uuid-read ROOT"},
      {"seal", 1, "seal KEY"},
      {"unseal", 1, "unseal KEY"},
  };
  const Command* found = nullptr;
  for (const Command& c : kCommands) {
    if (command == c.name) found = &c;
  }
  if (found == nullptr) return UsageError("unknown command \"" + command + "\"");
  // args is not empty here, so size() - 1 cannot wrap.
  if (args.size() - 1 != found->arguments) {
    return UsageError(std::string("expected: orvane-tool ") + found->synopsis);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    // Empty arguments are refused for every command, so an empty KEY, ROOT or UUID never reaches
    // the sealing or file code.
    if (args[i].empty()) return UsageError(std::string("empty argument to ") + found->name);
  }
  if (command == "uuid-write") return UuidWrite(args[1], args[2]);
  if (command == "uuid-read") return UuidRead(args[1]);
  if (command == "seal") return Seal(args[1]);
  // Only "unseal" gets here: found matched one of the four names, and the other three returned
  // above.
  return Unseal(args[1]);
}
