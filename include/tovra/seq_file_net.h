#pragma once
// Sequential /proc/net files of one network namespace. The namespace of a
// file is the data of its parent entry; an open file holds a reference.
#include <tovra/seq_file.h>

struct net;
struct inode;
struct file;

// First member of the private area of every seq_open_net file.
struct seq_net_private {
    struct net *net;
};

extern "C" {
// size at least sizeof(struct seq_net_private). 0, -ENXIO when the
// namespace is dying, or -ENOMEM.
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops,
                 int size);
int single_open_net(struct inode *inode, struct file *file,
                    int (*show)(struct seq_file *, void *));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
}

static inline struct net *seq_file_net(struct seq_file *seq)
{
    return ((struct seq_net_private *)seq->private_)->net;
}

// The namespace of a single_open_net file.
static inline struct net *seq_file_single_net(struct seq_file *seq)
{
    return (struct net *)seq->private_;
}
