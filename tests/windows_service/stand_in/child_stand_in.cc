// A small program the Windows tests start as a child: what it does is named by its first word.
// Started exactly as the script runner starts PowerShell (-NoProfile -NonInteractive
// -ExecutionPolicy Bypass -File SCRIPT), it stands in for PowerShell: it keeps its standard input
// in SCRIPT.request and its working directory in SCRIPT.cwd, then follows SCRIPT line by line:
//   print TEXT      writes TEXT to standard output
//   noise BYTES     writes that many bytes to standard error
//   sleep SECONDS   waits
//   exit CODE       ends with that code
// Any other command line of that shape ends with 90.
//   echo            copies standard input to standard output
//   args WORD...    prints each following word on a line of its own
//   env NAME        prints the value of the environment variable NAME
//   cwd             prints the working directory
//   stderr BYTES    writes that many bytes to standard error
//   exit CODE       ends with that exit code
//   sleep SECONDS   waits that long, then ends with 0
//   record FILE WORD...  writes each following word on a line of its own into FILE
//   spawn SECONDS   starts "sleep SECONDS" as its own child, prints that child's id, then sleeps too
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int stand_in_for_powershell(int argc, wchar_t** argv) {
  const wchar_t* expected[] = {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-File"};
  if (argc != 7) return 90;
  for (int i = 0; i < 5; ++i)
    if (std::wstring(argv[i + 1]) != expected[i]) return 90;
  std::filesystem::path script = argv[6];
  std::string request;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) request.append(buffer, n);
  std::ofstream(std::filesystem::path(script).concat(L".request"), std::ios::binary) << request;
  std::ofstream(std::filesystem::path(script).concat(L".cwd"), std::ios::binary)
      << std::filesystem::current_path().string();
  std::ifstream commands(script, std::ios::binary);
  std::string line;
  while (std::getline(commands, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string verb = line.substr(0, line.find(' '));
    std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "print") {
      std::fwrite(rest.data(), 1, rest.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "noise") {
      std::string bytes(std::stoul(rest), 'n');
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(rest)));
    } else if (verb == "exit") {
      std::fflush(stdout);
      return std::stoi(rest);
    }
  }
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return 64;
  std::wstring verb = argv[1];
  if (verb == L"-NoProfile") return stand_in_for_powershell(argc, argv);
  auto narrow = [](const std::wstring& text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
  };
  if (verb == L"echo") {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    return 0;
  }
  if (verb == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", narrow(argv[i]).c_str());
    return 0;
  }
  if (verb == L"record" && argc >= 3) {
    FILE* file = _wfopen(argv[2], L"wb");
    if (!file) return 71;
    for (int i = 3; i < argc; ++i) std::fprintf(file, "%s\n", narrow(argv[i]).c_str());
    std::fclose(file);
    return 0;
  }
  if (verb == L"env" && argc == 3) {
    const wchar_t* value = _wgetenv(argv[2]);
    std::printf("%s", value ? narrow(value).c_str() : "(unset)");
    return 0;
  }
  if (verb == L"cwd") {
    std::printf("%s", narrow(std::filesystem::current_path().wstring()).c_str());
    return 0;
  }
  if (verb == L"stderr" && argc == 3) {
    std::string bytes(static_cast<std::size_t>(std::wcstoul(argv[2], nullptr, 10)), 'e');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    return 0;
  }
  if (verb == L"exit" && argc == 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (verb == L"sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::wcstod(argv[2], nullptr)));
    return 0;
  }
  if (verb == L"spawn" && argc == 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = std::wstring(L"\"") + self + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &process))
      return 70;
    std::printf("%lu\n", process.dwProcessId);
    std::fflush(stdout);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::wcstod(argv[2], nullptr)));
    return 0;
  }
  return 64;
}
