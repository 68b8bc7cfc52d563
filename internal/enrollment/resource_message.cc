/*
 * Turns an error into the text shown to the user, from the most specific source to the least. A
 * known code in the message wins, then known phrases, and finally the code that resourceErrorCode
 * derives from the error chain.
 */
#include "internal/enrollment/resource_message.h"

#include "internal/enrollment/resource_pull.h"

namespace tarnvex::vpn {

std::string ResourceErrorMessage(const Error& err) {
  const std::string& text = err.Message();
  constexpr std::string_view kMarker = "resource-catalog/";
  if (auto at = text.find(kMarker); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + kMarker.size());
    // The code ends at the first colon, or at the end of the text if there is none: "x:
    // resource-catalog/timeout: ..." yields "timeout". An unknown code falls through to the
    // phrases below.
    std::string_view code = rest.substr(0, rest.find(':'));
    std::string_view known = resourceCodeText(code);
    if (!known.empty()) return std::string(known);
  }
  if (text.find("authenticated metadata retrieval failed") != std::string::npos)
    return "本机网络组件未提供具体失败原因。请先刷新目录；若仍失败，请管理员检查目录是否已自动同步，并更新本机网络组件。";
  if (text.find("refresh is already in progress") != std::string::npos) return "资源目录正在获取中，请稍候。";
  if (text.find("policy revoked or pending verified installation") != std::string::npos)
    return std::string(resourceCodeText(kResourceAuthorizationUnavailable));
  if (text.find("configuration changed") != std::string::npos) return "连接配置刚发生变化，请稍后刷新资源目录。";
  const std::string code = resourceErrorCode(err);
  // This code is also the fallback for unrecognised errors, so it gets a broader text than the
  // table's.
  if (code == kResourceVerificationFailed)
    return "未能读取或验证资源目录，请先刷新；持续失败时，请在诊断页检查网络组件，并让管理员检查授权和目录同步状态。";
  return std::string(resourceCodeText(code));
}

}  // namespace tarnvex::vpn
