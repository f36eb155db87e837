# SPDX-License-Identifier: Apache-2.0
set pagination off
set print pretty off
break zolGdbStop
run
up
print writer
print sheet
print empty
print ref
print all
print id
print mutex
print *agent
continue
