// Messages as the node's processes write them, shared by the benchmarks of the UDS server.
#pragma once

#include <cstddef>
#include <string>

// A group message of about `size` bytes: traces as the preload library writes them.
inline std::string group_message(std::size_t size) {
    std::string message;
    int seq = 0;
    while (message.size() < size) {
        message += "operation:MPI_Allreduce;comm:0x7f3a4c00;group_rank:12;count:1024;seq:" +
                   std::to_string(seq++) + ";";
    }
    message.resize(size);
    return message;
}
