set pagination off
target remote :25909
hbreak *0xc1198030
continue
delete
monitor singlestep on
monitor logfile kmap_atomic_high_page.log
monitor log exec,nochain
hbreak *c12a5dc8
continue
monitor log none
delete
kill
quit
