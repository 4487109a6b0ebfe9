# Transfer task records and their state machine.
crvn_library(crvn_task
  SOURCES src/task.cpp src/task_snapshot.cpp
  DEPS crvn_platform)

crvn_test(crvn_task_tests LABEL task
  SOURCES tests/task_test.cpp tests/task_snapshot_test.cpp
  DEPS crvn_task)
