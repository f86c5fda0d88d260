// Storage slots and their passwords.

#include "control/control_storage.h"

#include "control/pending.h"

VORN_PENDING_COMMAND(StoragePart, GetStorageList)
VORN_PENDING_COMMAND(StoragePart, GetStoragePasswordList)
VORN_PENDING_COMMAND(StoragePart, AddStoragePassword)
VORN_PENDING_COMMAND(StoragePart, DeleteStoragePassword)
VORN_PENDING_COMMAND(StoragePart, StorageSetReadOnly)
VORN_PENDING_COMMAND(StoragePart, StorageSetReadWrite)
VORN_PENDING_COMMAND(StoragePart, StorageSetSlotParameters)
VORN_PENDING_COMMAND(StoragePart, StorageFormat)
VORN_PENDING_COMMAND(StoragePart, StorageMount)
VORN_PENDING_COMMAND(StoragePart, StorageUnmount)
