// Lines that scripts written for earlier versions of the tool match byte
// for byte. Their spelling slips ("inteface", "possivel" and "invalido"
// without accents) are part of what those scripts look for, so they stay.
#ifndef VINTREL_KEPT_MESSAGES_H
#define VINTREL_KEPT_MESSAGES_H

// -a 0.0.0.0: the interface address found towards the update server.
const char INTERFACE_LINE_FORMAT[] = "Registrando inteface %s\n";
// No reply within the exchange's passes.
const char NO_REPLY_LINE[] = "N\xE3o foi possivel obter uma resposta do servidor";
// -t with a type name the table does not hold.
const char BAD_TYPE_LINE[] = "tipo de query invalido\n";

#endif
