/* The final relocatable link of a module: each export table and its
   checksum table become one section, sorted by symbol name. */
SECTIONS {
    __ksymtab 0 : { *(SORT(___ksymtab+*)) }
    __ksymtab_gpl 0 : { *(SORT(___ksymtab_gpl+*)) }
    __kcrctab 0 : { *(SORT(___kcrctab+*)) }
    __kcrctab_gpl 0 : { *(SORT(___kcrctab_gpl+*)) }
}
