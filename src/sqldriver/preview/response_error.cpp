/*
 * Builds the error records that carry an HTTP reply and moves them in and out of the ordinary
 * Error type. The two builders differ in where ERR comes from: one takes the caller's error, the
 * other makes one from the message. AsError attaches the record as payload, and AsResponseError
 * finds it again. The predefined errors are built through the header's templates, which end in
 * these same builders.
 */
#include "sqldriver/preview/response_error.h"

namespace rowcast::preview {

Error ResponseError::AsError() const {
  // Wrapping ERR under its own text keeps the text unchanged and makes ERR the cause; without ERR
  // the message becomes the text.
  Error e = ERR ? Error::Wrap(ERR->text(), *ERR) : Error(Message);
  return e.WithPayload(*this);
}

const ResponseError* AsResponseError(const Error& error) { return error.payload<ResponseError>(); }

ResponseError WrapResponseWithFieldText(std::optional<Error> err, int status, std::string field, int code,
                                        Value data, std::string message) {
  ResponseError r;
  r.Code = code;
  r.Message = std::move(message);
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Data = std::move(data);
  if (err) r.ERR = err->WithStack();
  return r;
}

ResponseError NewResponseWithFieldText(int status, std::string field, int code, Value data, std::string message) {
  ResponseError r;
  r.Code = code;
  // Copied, not moved, because the same text is still needed for ERR below.
  r.Message = message;
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Data = std::move(data);
  r.ERR = Error(std::move(message));
  return r;
}

// Defines one accessor per error. The function-local static is initialised on the first call, once
// even when threads race, and every later call returns the same object.
#define ROWCAST_PREDEFINED(name, ...)       \
  const ResponseError& name() {             \
    static const ResponseError e = __VA_ARGS__; \
    return e;                               \
  }

ROWCAST_PREDEFINED(ErrBadRequest, New400Response(400, "请求发生错误"))
ROWCAST_PREDEFINED(ErrInvalidParent, New400Response(400, "无效的父级节点"))
ROWCAST_PREDEFINED(ErrNotAllowDeleteWithChild, New400Response(400, "含有子级，不能删除"))
ROWCAST_PREDEFINED(ErrNotAllowDelete, New400Response(400, "资源不允许删除"))
ROWCAST_PREDEFINED(ErrInvalidUserName, New400Response(400, "无效的用户名"))
ROWCAST_PREDEFINED(ErrInvalidPassword, New400Response(400, "无效的密码"))
ROWCAST_PREDEFINED(ErrInvalidUser, New400Response(400, "无效的用户"))
ROWCAST_PREDEFINED(ErrUserDisable, New400Response(400, "用户被禁用，请联系管理员"))
ROWCAST_PREDEFINED(ErrNoPerm, NewResponse(401, 401, Value(), "无访问权限"))
ROWCAST_PREDEFINED(ErrInvalidToken, NewResponse(401, 401, Value(), "令牌失效"))
ROWCAST_PREDEFINED(ErrNotToken, NewResponse(401, 401, Value(), "未找到令牌"))
ROWCAST_PREDEFINED(ErrNotFound,
                   WrapResponseWithField(Error("资源不存在"), 400, "", 100030002, Value(), "资源不存在"))
ROWCAST_PREDEFINED(ErrMethodNotAllow, NewResponse(405, 405, Value(), "方法不被允许"))
ROWCAST_PREDEFINED(ErrTooManyRequests, NewResponse(429, 429, Value(), "请求过于频繁"))
ROWCAST_PREDEFINED(ErrInternalServer, NewResponse(500, 500, Value(), "服务器发生错误"))

#undef ROWCAST_PREDEFINED

}  // namespace rowcast::preview
