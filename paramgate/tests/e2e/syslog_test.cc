// System-log records of the `paramgate` host, read from a /dev/log of the
// test's own: the host runs in a mount namespace whose /dev holds only that
// socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pg_e2e_util.h"

namespace {

using pgtest::TempCameraRoot;

// A datagram socket standing in for the system logger.
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) std::abort();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~LogSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;
  // Every record received so far.
  std::vector<std::string> Records() {
    std::vector<std::string> recs;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) recs.emplace_back(buf, size_t(n));
    return recs;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SyslogRecords, NoSecretWhateverTheDocumentShape) {
  TempCameraRoot root;
  LogSocket log(root.Path("/log.sock"));
  const std::string shapes[] = {
      "<Network><PPPOE><Password>S3CRET-1</Password></PPPOE><SMTP><Password>S3CRET-2</Password></SMTP></Network>",
      "<Network><PPPOE>Pass<word>S3CRET-3</word></PPPOE></Network>",
      "<Network><PPPOE><Password id='1'>S3CRET-4</Password></PPPOE></Network>",
      "<Wireless><WEP><Key1>S3CRET-5</Key1></WEP><WPA><PreSharedKey>S3CRET-6</PreSharedKey></WPA></Wireless>",
      "<VideoEvtRcpt><FTP><Password>S3CRET-7</Password></FTP></VideoEvtRcpt>",
      "<DDNS><Password>S3CRET-8</Password></DDNS>",
  };
  std::string body;
  for (const std::string& s : shapes) body += s;
  pgtest::WriteFile(root.Path("/set.xml"),
                    "<root>" + body + "<RTSP><LiveStream><S00><Name>logged-name</Name></S00></LiveStream></RTSP></root>");
  const std::string script =
      "mount -t tmpfs tmpfs /dev && : > /dev/log && mount --bind \"$1\" /dev/log && shift && exec \"$@\"";
  // unshare and sh are the host's; the wrapper, when there is one, runs only the program.
  std::vector<std::string> command = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                      "-c", script, "sh", root.Path("/log.sock")};
  for (const std::string& word : pgtest::ProgramCommand(
           {PARAMGATE_BIN, "set", "Network,Wireless,VideoEvtRcpt,DDNS,RTSP", root.Path("/set.xml")}))
    command.push_back(word);
  auto r = pgtest::RunCommand(command, "", {"REMOTE_USER=admin", "REMOTE_ADDR=192.0.2.7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> recs = log.Records();
  std::string all;
  for (const std::string& rec : recs) all += rec + "\n";
  // The records did come here: one per applied change.
  EXPECT_NE(all.find("[param.cgi]"), std::string::npos) << all;
  EXPECT_NE(all.find("192.0.2.7:admin, Update RTSP/LiveStream/S00/Name to logged-name"), std::string::npos) << all;
  EXPECT_NE(all.find("Update Network/PPPOE/Password to ********"), std::string::npos) << all;
  EXPECT_NE(all.find("Update Wireless/WEP/Key1 to ********"), std::string::npos) << all;
  EXPECT_EQ(all.find("S3CRET"), std::string::npos) << all;
  EXPECT_EQ(r.err.find("S3CRET"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("S3CRET"), std::string::npos) << r.out;
}

}  // namespace
