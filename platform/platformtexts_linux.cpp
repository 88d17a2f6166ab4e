#include "platformtexts.h"

namespace VaultTexts {

const Table &texts()
{
    static const Table table = {
        "Iniciar Zafrela al iniciar sesión",
        "No se pudo cambiar el inicio de Zafrela al iniciar sesión.",
        "Activar desbloqueo rápido",
        "Desbloquear sin contraseña",
        "Desactivar desbloqueo rápido",
        "Desbloqueo rápido",
        "No se pudo iniciar el desbloqueo rápido.",
        "Verificación del desbloqueo rápido cancelada o agotada.",
        "Desbloqueo rápido no disponible.",
        "El desbloqueo rápido no está activado para esta zafrela en este equipo.",
        "Vinculación del desbloqueo rápido inválida.",
    };
    return table;
}

} // namespace VaultTexts
