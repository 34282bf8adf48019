// A Pantum CM230 status-page simulator: serves the INFO status page and the English language
// file that the health reader reads.
//
//   pantum-simulator [--listen 127.0.0.1] [--port 8080] [--model CM230ADN]
//                    [--toner C,M,Y,K] [--status 0x00000000,...] [--language FILE]
//
// Status texts come from FILE when given, else from a small built-in table. The page is
// regenerated for every request from the current settings.
#include <openssl/evp.h>

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

const char* DEFAULT_LANGUAGE =
    "var langData = [\n"
    "  ['Ready', 0x00000000],\n"
    "  ['Sleeping', 0x00000001],\n"
    "  ['Printing', 0x10000001],\n"
    "  ['Toner low', 0x1000A001],\n"
    "  ['Paper jam', 0x20000003],\n"
    "  ['Out of paper', 0x2000B002],\n"
    "  ['Cover open', 0x30000004],\n"
    "];\n";

httplib::Server* running_server = nullptr;

void stop(int) {
  if (running_server) running_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1", model = "CM230ADN", status = "0x00000000", language_path;
  int port = 8080;
  std::vector<std::string> toner = {"80", "70", "60", "50"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") listen = value;
    else if (flag == "--port") port = std::stoi(value);
    else if (flag == "--model") model = value;
    else if (flag == "--toner") toner = split(value, ',');
    else if (flag == "--status") status = value;
    else if (flag == "--language") language_path = value;
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (toner.size() != 4) {
    std::cerr << "--toner needs four values: cyan,magenta,yellow,black\n";
    return 2;
  }
  std::string language = DEFAULT_LANGUAGE;
  if (!language_path.empty()) {
    std::ifstream file(language_path, std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << language_path << "\n";
      return 2;
    }
    language.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  httplib::Server server;
  server.Get("/shtml/omDB.shtml", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.target.find("?INFO") == std::string::npos) {
      response.status = 404;
      return;
    }
    std::string page = "<script>\nvar SN = {DATA:{}};\n";
    auto field = [&](const char* name, const std::string& value) {
      page += "SN.DATA." + std::string(name) + " = new OM('" + base64(value) + "');\n";
    };
    field("omProductName", model);
    field("omTonerRemainBlue", toner[0]);
    field("omTonerRemainRed", toner[1]);
    field("omTonerRemainYellow", toner[2]);
    field("omTonerRemain", toner[3]);
    field("omPrinterStatus", status);
    page += "</script>\n";
    response.set_content(page, "text/html; charset=utf-8");
  });
  server.Get("/Data/en-US_lang.dat", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(language, "text/plain; charset=utf-8");
  });
  running_server = &server;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  if (!server.bind_to_port(listen, port)) {
    std::cerr << "cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  std::cout << "pantum-simulator listening on " << listen << ":" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
