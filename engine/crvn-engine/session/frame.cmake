# The duplex stream abstraction, the framed channel and the transfer session record.
crvn_library(crvn_session
  SOURCES
    src/stream.cpp
    src/session_error.cpp
    src/frame.cpp
    src/transfer_session.cpp
  DEPS crvn_proto crvn_crypto crvn_common crvn_platform crvn_asio)

crvn_test(crvn_session_tests LABEL session
  SOURCES
    tests/stream_test.cpp
    tests/frame_test.cpp
    tests/transfer_session_test.cpp
  DEPS crvn_session)
