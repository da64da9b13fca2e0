/*
 * Declares one function per remote command plus error, which takes an int code; all of them hand
 * back a dirq::DirqReply, so a caller can treat results and errors the same way.
 */
#pragma once
// The file-system side of the stand-in remote command server.
#include <string>
#include <string_view>

#include "dirq/dirq.hpp"

namespace dirq_standin {

dirq::DirqReply info_reply();
dirq::DirqReply ls(const std::string& path);
dirq::DirqReply cp(const std::string& source, const std::string& destination);
dirq::DirqReply mv(const std::string& source, const std::string& destination);
dirq::DirqReply mkdir(const std::string& path);
dirq::DirqReply rm(const std::string& path);
dirq::DirqReply du(const std::string& path);
dirq::DirqReply df();
dirq::DirqReply md5sum(const std::string& path);
dirq::DirqReply error(int err);

}  // namespace dirq_standin
